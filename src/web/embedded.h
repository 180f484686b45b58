// The front-end files compiled into the executable, one table per tree of src/ui.
#pragma once

#include "base/built_in_file.h"

namespace brevanto::web::embedded {

using File = BuiltInFile;

extern const File k_phone[];
extern const File k_shared[];
extern const File k_desktop[];

}  // namespace brevanto::web::embedded
