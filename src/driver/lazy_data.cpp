/*
 * Keeps one attribute value of a token object in memory and in step with its data file: it reads
 * the file only when the value is asked for, and writes it only when the file is not known to hold
 * it already. A Mark (length and SHA-256) records what the bound file held when this process last
 * read or wrote it. SetData and Store compare against that Mark to skip needless writes.
 * RefreshData puts that Mark in doubt; Reload, ConfirmFileValue and BindFileValue clear the doubt
 * only when the file's digest matches it.
 */
#include "driver/lazy_data.h"

#include <mbedtls/sha256.h>

#include "ckbase/exception.h"
#include "driver/token_storage.h"

namespace qel {

namespace {

// A failed copy becomes a tru::Exception, so the flags a caller sets after Assign stay as they
// were.
void Assign(vdk::SafeBuffer& target, const tru::Buffer& source)
{
    const tru::TResult rc = target.Set(source.Size(), source.Data());
    if (rc != tru::SUCCESS) {
        throw tru::Exception(rc);
    }
}

}  // namespace

LazyData::Mark LazyData::Mark::Of(const tru::Buffer& value)
{
    Mark mark;
    mark.known = true;
    mark.length = value.Size();
    // The last argument 0 selects SHA-256 rather than SHA-224, so the result fills all 32 digest
    // bytes.
    if (mbedtls_sha256_ret(value.Data(), value.Size(), mark.digest.data(), 0) != 0) {
        throw zrck::Exception(CKR_GENERAL_ERROR);
    }
    return mark;
}

void LazyData::AssignStorageParams(long fileId, long attributeFile, uint16_t itemType)
{
    // Only a move to another file forgets the mark and the doubt; rebinding to the same file keeps
    // both and only drops loaded_.
    if (fileId != fileId_) {
        inFile_ = false;
        fileMark_ = Mark();
        inDoubt_ = false;
    }
    fileId_ = fileId;
    attributeFile_ = attributeFile;
    itemType_ = itemType;
    loaded_ = false;
}

void LazyData::SetData(const tru::Buffer& data)
{
    // Computed before value_ is replaced; an unbound or doubted value never matches, because
    // Mark::Of of the data is compared against an unknown or distrusted mark, so Store will write
    // it.
    const bool inFile = fileId_ != 0 && !inDoubt_ && fileMark_ == Mark::Of(data);
    Assign(value_, data);
    set_ = true;
    inFile_ = inFile;
}

void LazyData::MarkInFile()
{
    inFile_ = true;
    fileMark_ = Mark::Of(value_);
    inDoubt_ = false;
}

void LazyData::TakeValueOf(const LazyData& other)
{
    // The value taken over is not known to be what this object's file holds, so a later Store
    // writes it.
    inFile_ = false;
    if (!other.loaded_ && !other.set_) {
        loaded_ = false;
        set_ = false;
        value_.Clear();
        return;
    }
    Assign(value_, other.value_);
    set_ = true;
}

void LazyData::RefreshData(const LazyData& other)
{
    // Doubt is raised first so that fileMark_ survives to be checked against the file later.
    DoubtFileValue();
    TakeValueOf(other);
}

void LazyData::CopyData(LazyData& other, TokenStorage* storage)
{
    // An unbound twin stays unread: it has no value anywhere.
    other.GetData(storage);
    TakeValueOf(other);
}

void LazyData::Reload(TokenStorage* storage)
{
    if (storage == nullptr) {
        throw zrck::Exception(CKR_FUNCTION_FAILED);
    }
    if (fileId_ == 0) {
        return;  // file 0 is the revision file, never a value
    }
    // ReadDataFileM may hand back in holder a different file, where the value is now.
    long holder = fileId_;
    const std::shared_ptr<tru::Buffer> data = storage->ReadDataFileM(fileId_, attributeFile_, itemType_, &holder);
    if (holder != fileId_) {
        // The value moved: what was known of the old file says nothing of this one.
        fileMark_ = Mark();
        inDoubt_ = false;
    }
    fileId_ = holder;
    Assign(value_, *data);
    loaded_ = true;
    // A value in doubt that reads otherwise keeps the old mark: the next check of the object
    // judges it.
    const Mark read = Mark::Of(value_);
    // Not in doubt: the read becomes the mark; in doubt and equal: the doubt ends; in doubt and
    // different: mark and doubt both stay.
    if (!inDoubt_ || read == fileMark_) {
        fileMark_ = read;
        inDoubt_ = false;
    }
    inFile_ = true;
}

bool LazyData::ConfirmFileValue(TokenStorage& storage)
{
    if (!inDoubt_) return true;
    std::shared_ptr<tru::Buffer> data;
    try {
        data = storage.ReadDataFileM(fileId_, attributeFile_, itemType_);
    } catch (const MissingStoreFile&) {
        return false;
    }
    if (!(Mark::Of(*data) == fileMark_)) return false;
    inDoubt_ = false;
    // A value set in memory is kept; only an unset one is replaced by what the file holds.
    if (!set_) {
        Assign(value_, *data);
        loaded_ = true;
        inFile_ = true;
    }
    return true;
}

bool LazyData::HoldsKnownValue(TokenStorage& storage) const
{
    if (!fileMark_.known || fileId_ == 0) return false;
    std::shared_ptr<tru::Buffer> data;
    try {
        data = storage.ReadDataFileM(fileId_);
    } catch (const MissingStoreFile&) {
        return false;
    } catch (const DamagedStoreFile&) {
        return false;
    }
    return Mark::Of(*data) == fileMark_;
}

bool LazyData::BindFileValue(TokenStorage& storage, bool readUnknown)
{
    if (inDoubt_) return ConfirmFileValue(storage);
    if (readUnknown && !fileMark_.known && !set_ && fileId_ != 0) Reload(&storage);
    return true;
}

const tru::Buffer& LazyData::GetData(TokenStorage* storage)
{
    // A value already loaded or set is never read again, and an unbound one never touches storage,
    // so a null storage throws only here.
    if (!loaded_ && !set_ && fileId_ != 0) {
        Reload(storage);
    }
    return value_;
}

void LazyData::Store(TokenStorage& storage, long fileId, Rebind rebind)
{
    // E.g. loaded from file 7: Store to 7 writes nothing, Store to 9 writes there and rebinds.
    if ((!loaded_ && !set_) || (inFile_ && fileId_ == fileId)) return;
    // Written before it is bound: a failed write leaves the value as it was.
    storage.WriteDataFileM(fileId, value_);
    // AssignStorageParams with only the file ID also resets the attribute file and item type to 0.
    if (rebind == Rebind::Always || fileId_ != fileId) AssignStorageParams(fileId);
    MarkInFile();
}

long LazyData::StoreReplacing(TokenStorage& storage, long fileId, long attributeFile, uint16_t itemType)
{
    if (!loaded_ && !set_) {
        // Nothing is written for an unreserved file ID; a reserved one gets an empty value.
        if (!storage.GetIndexCache().IsReserved(fileId)) return fileId;
        SetData(tru::Buffer());
    }
    if (inFile_ && fileId_ == fileId) return fileId;
    const long written = storage.RewriteDataFileM(fileId, attributeFile, value_);
    AssignStorageParams(written, attributeFile, itemType);
    MarkInFile();
    return written;
}

}  // namespace qel
