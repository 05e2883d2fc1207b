/*
 * Gives software DES3 secret keys encrypt and decrypt as default usage, and a mark of the key
 * value computed by the owning token.
 */
#include "swcrypto/des3_secret_key.h"

#include "ckbase/exception.h"
#include "objects/object_token.h"

namespace mbt {

void TokDES3SecretKey::AddDefaultUsageAttributes()
{
    flags_.encrypt = CK_TRUE;
    flags_.decrypt = CK_TRUE;
}

void TokDES3SecretKey::GetKeyMark(tru::BufferDynamic& mark)
{
    // Unextractable keys get no mark.
    if (!GetIsExtractable()) throw zrck::Exception(CKR_KEY_UNEXTRACTABLE);
    RequiredToken().CalculateMark(GetValue(), mark);
}

}  // namespace mbt
