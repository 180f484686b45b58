#include <unistd.h>

#include "platform/handles.h"

namespace brevanto::platform {

void FileHandle::Close() {
  if (native_ >= 0) ::close(Release());
}

void SocketHandle::Close() {
  if (native_ >= 0) ::close(Release());
}

}  // namespace brevanto::platform
