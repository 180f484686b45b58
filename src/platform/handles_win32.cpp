#include <windows.h>
#include <winsock2.h>

#include "platform/handles.h"

namespace brevanto::platform {

void FileHandle::Close() {
  // Some calls report failure with a null handle rather than INVALID_HANDLE_VALUE; neither is
  // ever closed.
  if (native_ != kNoFile && native_ != nullptr) ::CloseHandle(Release());
  native_ = kNoFile;
}

void SocketHandle::Close() {
  if (native_ != kNoSocket) ::closesocket(static_cast<SOCKET>(Release()));
}

}  // namespace brevanto::platform
