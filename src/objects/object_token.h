// What objects and mechanisms ask of the token that holds them. The framework's token answers;
// the object model never sees more of it.
#ifndef ZR_OBJECTS_OBJECT_TOKEN_H
#define ZR_OBJECTS_OBJECT_TOKEN_H

#include <atomic>
#include <memory>

#include "tru2/buffer.h"

namespace zrck {

class ObjectToken {
public:
    virtual ~ObjectToken() = default;
    // Fills the whole buffer from the token's generator; needs the user logged in.
    virtual void GenerateUserRandom(tru::Buffer& output) = 0;
    virtual bool IsSOLogged() const = 0;
    // A user or the security officer is logged in.
    virtual bool IsLogged() = 0;
    // The token's check value of a key value (CKR_FUNCTION_REJECTED where it keeps none).
    virtual void CalculateMark(const tru::Buffer& data, tru::BufferDynamic& mark) = 0;
    // What an object keeps of its token: empty for a token not owned by shared pointers.
    virtual std::weak_ptr<ObjectToken> GetWeakSelf() { return std::weak_ptr<ObjectToken>(); }

    // Set once the token left its slot; its objects are gone with it.
    bool IsRetired() const { return mRetired.load(); }
    void MarkRetired() { mRetired.store(true); }

private:
    std::atomic<bool> mRetired{false};
};

}  // namespace zrck

#endif  // ZR_OBJECTS_OBJECT_TOKEN_H
