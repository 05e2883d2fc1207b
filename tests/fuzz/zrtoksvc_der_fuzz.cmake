set(FUZZ_LIBS zrtoksvc_core)
