// The token's EC utility: the host EC utility with the token's random source, and the device's
// parameter set of a curve.
#pragma once

#include "device/device_types.h"
#include "swcrypto/tok_ecdsa_utl.h"

#include <memory>

namespace zrck {
class TokMechanism;
}

namespace qel {

class TokECDsaUtl : public mbt::TokECDsaUtl {
public:
    explicit TokECDsaUtl(zrck::ObjectToken* token) : mbt::TokECDsaUtl(token) {}

    // P-192, P-256 and P-521 are the device's sets 14, 15 and 16; every other curve of the
    // table is CKR_ATTRIBUTE_VALUE_INVALID (empty CKR_TEMPLATE_INCOMPLETE).
    static EParamSet ParseECParams(const tru::Buffer& params);
};

// The token's EC utility of a mechanism, made on first use: CKR_DEVICE_REMOVED once the
// mechanism's token is gone, CKR_FUNCTION_FAILED for a mechanism that never had one. It takes no
// lock: the mechanisms that use it are a session's clones, used by one call of that session at a
// time (under its call lock); the token's table objects are only cloned and asked for their
// information.
class MechanismECDsaUtl {
public:
    TokECDsaUtl& Get(const zrck::TokMechanism& mechanism);

private:
    std::unique_ptr<TokECDsaUtl> utl_;
};

} // namespace qel
