/*
 * Implements the token's object-class factory and the default behaviour of the abstract token. The
 * factory files each registration twice: in a list kept in registration order, and in a map keyed
 * by class in the high 32 bits and subtype in the low 32. Generate tries the keyed entry first and
 * falls back to walking the list. The token's defaults refuse state saving and marks, run
 * UseObjects bodies directly, and count or notify its sessions by walking the library's session
 * registry through its slot.
 */
#include "cryptoki/token.h"

#include "ckbase/exception.h"
#include "cryptoki/library.h"
#include "cryptoki/session_frame.h"
#include "cryptoki/slot.h"
#include "cryptoki/user.h"

namespace zrck {

void TokObjectClassFactory::RegisterClass(CK_OBJECT_CLASS objectClass, CK_ULONG subtype, CreationTest test,
                                          Generator generator) {
    ClassProperties properties{std::move(test), std::move(generator)};
    mRegistrations.push_back(properties);
    // For example, class 3 with subtype 0x10 gives the key 0x0000000300000010; the subtype is
    // masked to its low 32 bits.
    const unsigned long long key = (static_cast<unsigned long long>(objectClass) << 32) | (subtype & 0xFFFFFFFFULL);
    mByKey.emplace(key, properties);
}

TokObject* TokObjectClassFactory::Generate(const AttributeTemplate& attributes) const {
    if (const Attribute* objectClass = attributes.GetAttributeIfExists(CKA_CLASS)) {
        const Attribute* keyType = attributes.GetAttributeIfExists(CKA_KEY_TYPE);
        // A template without CKA_KEY_TYPE looks up subtype 0, so it reaches classes registered
        // with subtype 0.
        const CK_ULONG subtype = keyType != nullptr ? keyType->GetAsULong() : 0;
        const unsigned long long key =
            (static_cast<unsigned long long>(objectClass->GetAsULong()) << 32) | (subtype & 0xFFFFFFFFULL);
        auto found = mByKey.find(key);
        // A keyed entry whose test rejects the template is not final; the walk below tries every
        // registration, that one included.
        if (found != mByKey.end() && found->second.couldBeCreated(attributes)) return found->second.generate();
    }
    for (const ClassProperties& registration : mRegistrations) {
        if (registration.couldBeCreated(attributes)) return registration.generate();
    }
    return nullptr;
}

ClassRegistrator::ClassRegistrator(Token* token, CK_OBJECT_CLASS objectClass, CK_ULONG subtype,
                                   TokObjectClassFactory::CreationTest test,
                                   TokObjectClassFactory::Generator generator) {
    token->GetClassFactory()->RegisterClass(objectClass, subtype, std::move(test), std::move(generator));
}

Token::Token(Slot* slot)
    : mpSlot(slot),
      mpOperationMutex(CreateNamedMutex("mpOperationMutex")),
      mpClassFactory(new TokObjectClassFactory(this)) {}

Token::~Token() = default;

void Token::EnvelopeSessionState(const tru::Buffer&, tru::BufferDynamic&) { throw Exception(CKR_STATE_UNSAVEABLE); }

CK_ULONG Token::EstimateSessionStateSize(const tru::Buffer&) { throw Exception(CKR_STATE_UNSAVEABLE); }

void Token::UnwrapSessionStateEnvelope(const tru::Buffer&, tru::BufferDynamic&) {
    throw Exception(CKR_STATE_UNSAVEABLE);
}

void Token::UseObjects(const std::vector<UsedObject>&, ObjectUse, const std::function<bool()>& body) { body(); }

std::shared_ptr<TokMechanism> Token::HoldMechanismIfSupported(CK_MECHANISM_TYPE type) {
    // A token that never drops its mechanisms while calls run: the pointer alone.
    return std::shared_ptr<TokMechanism>(std::shared_ptr<TokMechanism>(), GetMechanismIfSupported(type));
}

void Token::CleanDirty() {
    // Clearing waits for whoever holds the operation mutex, so it cannot land in the middle of
    // work done under it.
    vdk::MutexIntf::Guard guard(*mpOperationMutex, "CleanDirty");
    mDirty.store(false);
}

CK_ULONG Token::CountSessions(const std::function<bool(const SessionFrame&)>& filter) {
    CK_ULONG count = 0;
    mpSlot->EnumerateSessions([&](SessionFrame& session) {
        // Closed sessions and those of other tokens are not counted; returning true keeps the walk
        // going over every session.
        if (!session.IsClosed() && session.BelongsTo(*this) && filter(session)) ++count;
        return true;
    });
    return count;
}

CK_ULONG Token::GetSessionCount() {
    return CountSessions([](const SessionFrame&) { return true; });
}

CK_ULONG Token::GetRwSessionCount() {
    return CountSessions([](const SessionFrame& session) { return !session.IsReadOnly(); });
}

int Token::GetExternalRandom(tru::Buffer& output) {
    auto* library = dynamic_cast<Library*>(mpSlot->GetLibrary());
    if (library == nullptr) throw Exception(CKR_GENERAL_ERROR);
    return library->GetExternalRandom(output);
}

bool Token::SignalLogout() {
    auto* library = dynamic_cast<Library*>(mpSlot->GetLibrary());
    if (library == nullptr) throw Exception(CKR_GENERAL_ERROR);
    // Outside the registry lock: each session takes its own call lock.
    for (const SessionPtr& session : library->GetUser()->GetAllSessions()) {
        // Closed sessions and those of other tokens are skipped; every other session is told, and
        // the method answers true.
        if (!session->IsClosed() && session->BelongsTo(*this)) session->LogoutSignaled();
    }
    return true;
}

void Token::CalculateMark(const tru::Buffer&, tru::BufferDynamic&) { throw Exception(CKR_FUNCTION_REJECTED); }

}  // namespace zrck
