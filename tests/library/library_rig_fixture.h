// The token library's C_ functions in this process, initialised over a rig of its own: real pcscd,
// vpcd and simulated tokens.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ckbase/zr_pkcs11.h"
#include "cryptoki/library_frame.h"
#include "driver/qel_library.h"
#include "rig_gtest.h"

namespace librarytest {

class LibraryRigTest : public ::testing::Test {
protected:
    // The rig with one simulator per option list, then C_Initialize with the library's own locks.
    // The caller's SetUp requires the rig first (ZR_REQUIRE_RIG skips only its own function).
    void StartLibrary(std::vector<std::vector<std::string>> simulators) {
        tokensim::rig::RigOptions options;
        options.simulators = std::move(simulators);
        rig = std::make_unique<tokensim::rig::Rig>(options);
        zrck::LibraryFrame::LibraryCreatorFuncPtr = &qel::Library::Create;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        ASSERT_EQ(C_Initialize(&args), CKR_OK);
        initialized = true;
    }

    void TearDown() override {
        if (initialized) C_Finalize(nullptr);
        rig.reset();
    }

    // Every command the first token answered so far.
    uint64_t TotalCommands() const {
        uint64_t total = 0;
        for (const auto& entry : rig->Control(0).Counters()) {
            if (entry.first != "total") total += entry.second;
        }
        return total;
    }

    std::unique_ptr<tokensim::rig::Rig> rig;
    bool initialized = false;
};

}  // namespace librarytest
