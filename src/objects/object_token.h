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
    ObjectToken() = default;
    ObjectToken(const ObjectToken&) = delete;
    ObjectToken& operator=(const ObjectToken&) = delete;
    virtual ~ObjectToken() { mRetired->store(true); }
    // Fills the whole buffer from the token's generator; needs the user logged in.
    virtual void GenerateUserRandom(tru::Buffer& output) = 0;
    virtual bool IsSOLogged() const = 0;
    // A user or the security officer is logged in.
    virtual bool IsLogged() = 0;
    // The token's check value of a key value (CKR_FUNCTION_REJECTED where it keeps none).
    virtual void CalculateMark(const tru::Buffer& data, tru::BufferDynamic& mark) = 0;
    // Set once the token left its slot; its objects are gone with it.
    bool IsRetired() const { return mRetired->load(); }
    void MarkRetired() { mRetired->store(true); }
    // The mark as an object keeps it: it outlives the token (set when the token is destroyed),
    // and reading it never holds the token, whose last release may close its card connection.
    std::shared_ptr<const std::atomic<bool>> GetRetiredMark() const { return mRetired; }

private:
    const std::shared_ptr<std::atomic<bool>> mRetired = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zrck

#endif  // ZR_OBJECTS_OBJECT_TOKEN_H
