// Files, containers and certificates.
#include <cstring>

#include "softskf/keyslot.h"
#include "softskf/session.h"

using namespace softskf;

namespace {

// Each entry point runs its body inside Session_Run. Most check the output pointers and names
// first, then turn the handle into a shared session object, and only then enter WithApp or
// WithContainer with a lambda that works on the stored record. The boolean passed there says
// whether the lambda means to change the device, and a changing lambda reports success by setting
// dirty. The role used for access checks lives in the AppObj, so it is shared by the calls made
// through one application handle. Container handles refer back to that same AppObj.
constexpr size_t kMaxFileName = MAX_FILE_NAME_LEN - 1;
constexpr size_t kMaxContainerName = 63;

// Compares whole values instead of testing bits, so of the combinations only administrator plus
// user passes. A value with an unknown extra bit is refused even when its other bits are valid.
bool ValidRights(uint32_t r) {
  return r == SECURE_NEVER_ACCOUNT || r == SECURE_ADM_ACCOUNT || r == SECURE_USER_ACCOUNT ||
         r == (SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT) || r == SECURE_ANYONE_ACCOUNT;
}

// Filling the device exactly is allowed: with 1048000 bytes used, 576 more gives 1048576 and
// passes, while 577 gives SAR_NO_ROOM. Callers bound more by kTotalSpace first, so the sum cannot
// wrap.
uint32_t NoRoom(const Device &d, size_t more) {
  return Store_UsedSpace(d) + more > kTotalSpace ? SAR_NO_ROOM : SAR_OK;
}

// Returns a reference, so one selector serves both the import, which assigns through it, and the
// export, which reads. A nonzero flag picks the signing certificate; caCert is not reachable this
// way.
Bytes &UserCert(Container &c, BOOL bSign) { return bSign ? c.signCert : c.exchCert; }

// A new handle to a container of an application handle.
HCONTAINER OpenContainerHandle(const std::shared_ptr<AppObj> &app, const std::string &name) {
  auto c = std::make_shared<ContainerObj>();
  c->app = app;
  // The handle keeps the container's name and no pointer to it, because elements of
  // App::containers move when the vector grows or an earlier one is erased.
  c->name = name;
  return Session_Add(c);
}

}  // namespace

// ---------------------------------------------------------------- files

SKF_ENTRY(SKF_CreateFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                          ULONG ulWriteRights) {
  return Session_Run("SKF_CreateFile", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    uint32_t rc = CheckName(szFileName, kMaxFileName, &name);
    if (rc != SAR_OK) return rc;
    if (!ValidRights(ulReadRights) || !ValidRights(ulWriteRights)) return SAR_INVALIDPARAMERR;
    // Tested before the zero-filled buffer of this size is allocated below, so a huge request
    // costs no memory. It also keeps the addition in NoRoom small.
    if (ulFileSize > kTotalSpace) return SAR_NO_ROOM;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    return WithApp(*app, true, [&](Device &d, App &a, bool &dirty) -> uint32_t {
      // The right to create belongs to the application, not to a file. Because it is tested first,
      // a role without it gets SAR_USER_NOT_LOGGED_IN even for a name that is already taken.
      if (!HasRight(a.createFileRights, app->role)) return SAR_USER_NOT_LOGGED_IN;
      // Names must stay unique within an application: lookup and deletion go by name alone, and
      // deletion stops at the first match.
      if (FindFile(a, name) != nullptr) return SAR_FILE_ALREADY_EXIST;
      if (a.files.size() >= kMaxFiles) return SAR_NO_ROOM;
      uint32_t r = NoRoom(d, ulFileSize);
      if (r != SAR_OK) return r;
      File f;
      f.name = name;
      f.readRights = ulReadRights;
      f.writeRights = ulWriteRights;
      // The rights have to be in f before this call, since whether the content is sealed depends
      // on who may read it. The record joins the list only after the write succeeded, so a failure
      // leaves a.files as it was.
      if ((r = File_Write(a, f, app->tokenKey, Secret(ulFileSize, 0))) != SAR_OK) return r;
      a.files.push_back(std::move(f));
      // Set last on purpose: Store_Transact saves a dirty device even when the callback returns an
      // error, so an early flag could store a half-made change.
      dirty = true;
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_DeleteFile)(HAPPLICATION hApplication, LPSTR szFileName) {
  return Session_Run("SKF_DeleteFile", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    uint32_t rc = CheckName(szFileName, kMaxFileName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    return WithApp(*app, true, [&](Device &, App &a, bool &dirty) -> uint32_t {
      for (size_t i = 0; i < a.files.size(); ++i) {
        if (a.files[i].name != name) continue;
        // Deleting is governed by the file's own write rights; createFileRights plays no part
        // here.
        if (!HasRight(a.files[i].writeRights, app->role)) return SAR_USER_NOT_LOGGED_IN;
        // Erasing shifts the later files down and invalidates pointers and indexes into the list,
        // which is why the loop returns at once.
        a.files.erase(a.files.begin() + static_cast<long>(i));
        dirty = true;
        return SAR_OK;
      }
      return SAR_FILE_NOT_EXIST;
    });
  });
}

SKF_ENTRY(SKF_EnumFiles)(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
  return Session_Run("SKF_EnumFiles", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hApplication, &app);
    if (rc != SAR_OK) return rc;
    return WithApp(*app, false, [&](Device &, App &a, bool &) -> uint32_t {
      std::vector<std::string> names;
      // No role is checked, so names are listed even for files whose content the caller may not
      // read.
      for (const File &f : a.files) names.push_back(f.name);
      return PutNameList(szFileList, pulSize, names);
    });
  });
}

SKF_ENTRY(SKF_GetFileInfo)(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo) {
  return Session_Run("SKF_GetFileInfo", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    if (pFileInfo == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = CheckName(szFileName, kMaxFileName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    return WithApp(*app, false, [&](Device &, App &a, bool &) -> uint32_t {
      File *f = FindFile(a, name);
      if (f == nullptr) return SAR_FILE_NOT_EXIST;
      FILEATTRIBUTE info;
      // Zeroing the struct supplies the terminator after the name, which is copied without one;
      // kMaxFileName is one below MAX_FILE_NAME_LEN to leave that byte free.
      memset(&info, 0, sizeof info);
      memcpy(info.FileName, f->name.data(), f->name.size());
      // File_Size gives the size of the plain content. The length of f->data would not do, because
      // data may be sealed.
      info.FileSize = static_cast<ULONG>(File_Size(*f));
      info.ReadRights = f->readRights;
      info.WriteRights = f->writeRights;
      // The result is built locally and copied out in one go, so the caller's struct stays
      // untouched on the error paths above.
      memcpy(pFileInfo, &info, sizeof info);
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_ReadFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                        ULONG *pulOutLen) {
  return Session_Run("SKF_ReadFile", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    if (pulOutLen == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = CheckName(szFileName, kMaxFileName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    return WithApp(*app, false, [&](Device &, App &a, bool &) -> uint32_t {
      File *f = FindFile(a, name);
      if (f == nullptr) return SAR_FILE_NOT_EXIST;
      if (!HasRight(f->readRights, app->role)) return SAR_USER_NOT_LOGGED_IN;
      Secret content;
      uint32_t r = File_Read(a, *f, app->tokenKey, &content);
      if (r != SAR_OK) return r;
      // An offset equal to the size is valid and reads nothing; only one beyond it fails. This
      // also keeps the subtraction below from wrapping.
      if (ulOffset > content.size()) return SAR_INDATAERR;
      size_t n = content.size() - ulOffset;
      // A read past the end is shortened, not refused: for 100 bytes of content, offset 90 and
      // size 20 give n = 10.
      if (ulSize < n) n = ulSize;
      return PutOutput(pbOutData, pulOutLen, content.data() + ulOffset, n);
    });
  });
}

SKF_ENTRY(SKF_WriteFile)(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize) {
  return Session_Run("SKF_WriteFile", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    // A null buffer is accepted only together with a size of zero.
    if (pbData == nullptr && ulSize != 0) return SAR_INVALIDPARAMERR;
    uint32_t rc = CheckName(szFileName, kMaxFileName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    return WithApp(*app, true, [&](Device &, App &a, bool &dirty) -> uint32_t {
      File *f = FindFile(a, name);
      if (f == nullptr) return SAR_FILE_NOT_EXIST;
      if (!HasRight(f->writeRights, app->role)) return SAR_USER_NOT_LOGGED_IN;
      size_t size = File_Size(*f);
      // Writing never extends a file, and unlike a read it is not shortened: with size 100 and
      // offset 90, 10 bytes fit and 11 are refused. Subtracting instead of adding offset and size
      // avoids an overflow with large arguments.
      if (ulOffset > size || ulSize > size - ulOffset) return SAR_INDATALENERR;
      Secret content;
      // Content is sealed as a whole, so even a small change reads it all, patches the copy and
      // writes it all back.
      uint32_t r = File_Read(a, *f, app->tokenKey, &content);
      if (r != SAR_OK) return r;
      // The guard keeps a null pbData away from memcpy. A write of zero bytes still goes on to
      // store the file again.
      if (ulSize > 0) memcpy(content.data() + ulOffset, pbData, ulSize);
      if ((r = File_Write(a, *f, app->tokenKey, content)) != SAR_OK) return r;
      dirty = true;
      return SAR_OK;
    });
  });
}

// ----------------------------------------------------------- containers

SKF_ENTRY(SKF_CreateContainer)(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return Session_Run("SKF_CreateContainer", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    // Once the pointer is known to be usable the handle is cleared, so a later failure leaves the
    // caller with null and not a stale value.
    if (phContainer == nullptr) return SAR_INVALIDPARAMERR;
    *phContainer = nullptr;
    uint32_t rc = CheckName(szContainerName, kMaxContainerName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    // Creating and deleting containers both need this check; opening and listing them do not.
    if ((rc = RequireUser(*app)) != SAR_OK) return rc;
    rc = WithApp(*app, true, [&](Device &, App &a, bool &dirty) -> uint32_t {
      if (FindContainer(a, name) != nullptr) return SAR_FILE_ALREADY_EXIST;
      if (a.containers.size() >= kMaxContainers) return SAR_REACH_MAX_CONTAINER_COUNT;
      // The new container has type 0 and two empty key slots, so SKF_GetContainerType reports
      // CONTAINER_EMPTY until a key is present. It adds nothing to Store_UsedSpace, hence no
      // NoRoom test.
      Container c;
      c.name = name;
      a.containers.push_back(std::move(c));
      dirty = true;
      return SAR_OK;
    });
    // The handle is made only after the transaction succeeded, so none is given out for a
    // container that was not stored.
    if (rc != SAR_OK) return rc;
    *phContainer = OpenContainerHandle(app, name);
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_DeleteContainer)(HAPPLICATION hApplication, LPSTR szContainerName) {
  return Session_Run("SKF_DeleteContainer", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    uint32_t rc = CheckName(szContainerName, kMaxContainerName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    if ((rc = RequireUser(*app)) != SAR_OK) return rc;
    return WithApp(*app, true, [&](Device &, App &a, bool &dirty) -> uint32_t {
      for (size_t i = 0; i < a.containers.size(); ++i) {
        if (a.containers[i].name != name) continue;
        // Keys and certificates are part of the record and go with it. Handles opened earlier are
        // not touched here; they hold just the name.
        a.containers.erase(a.containers.begin() + static_cast<long>(i));
        dirty = true;
        return SAR_OK;
      }
      return SAR_FILE_NOT_EXIST;
    });
  });
}

SKF_ENTRY(SKF_OpenContainer)(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
  return Session_Run("SKF_OpenContainer", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    std::string name;
    if (phContainer == nullptr) return SAR_INVALIDPARAMERR;
    *phContainer = nullptr;
    uint32_t rc = CheckName(szContainerName, kMaxContainerName, &name);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hApplication, &app)) != SAR_OK) return rc;
    // This only proves that the name exists at this moment. The handle made afterwards does not
    // protect the container from being deleted.
    rc = WithApp(*app, false, [&](Device &, App &a, bool &) -> uint32_t {
      return FindContainer(a, name) != nullptr ? SAR_OK : SAR_FILE_NOT_EXIST;
    });
    if (rc != SAR_OK) return rc;
    *phContainer = OpenContainerHandle(app, name);
    return SAR_OK;
  });
}

SKF_ENTRY(SKF_CloseContainer)(HCONTAINER hContainer) {
  return Session_Run("SKF_CloseContainer", [&]() -> ULONG { return Session_CloseContainer(hContainer); });
}

SKF_ENTRY(SKF_EnumContainer)(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
  return Session_Run("SKF_EnumContainer", [&]() -> ULONG {
    std::shared_ptr<AppObj> app;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hApplication, &app);
    if (rc != SAR_OK) return rc;
    return WithApp(*app, false, [&](Device &, App &a, bool &) -> uint32_t {
      std::vector<std::string> names;
      // szContainerName is the output buffer for the list here, not a name to look up.
      for (const Container &c : a.containers) names.push_back(c.name);
      return PutNameList(szContainerName, pulSize, names);
    });
  });
}

SKF_ENTRY(SKF_GetContainerType)(HCONTAINER hContainer, ULONG *pulContainerType) {
  return Session_Run("SKF_GetContainerType", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    // The stored type counts only while at least one key slot is filled, so a container holding
    // nothing but certificates is reported as empty.
    return WithContainer(*c, false, [&](App &, Container &k, bool &) -> uint32_t {
      *pulContainerType = k.sign.Present() || k.exch.Present() ? k.type : CONTAINER_EMPTY;
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_ImportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen) {
  return Session_Run("SKF_ImportCertificate", [&]() -> ULONG {
    // The handle goes on unresolved, since Container_ImportCert takes it directly; this entry
    // point only adds the choice of certificate field.
    return Container_ImportCert(hContainer, bSignFlag, pbCert, ulCertLen, UserCert);
  });
}

SKF_ENTRY(SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen) {
  return Session_Run("SKF_ExportCertificate", [&]() -> ULONG {
    // Using the same selector as the import means a certificate comes back under the flag it was
    // stored with.
    return Container_ExportCert(hContainer, bSignFlag, pbCert, pulCertLen, UserCert);
  });
}
