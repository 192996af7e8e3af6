// Owners of libarchive's reading and writing handles and entries.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "platform/unique_handle.hpp"

namespace ormi::updates {

using ArchiveReader = shellkit::UniqueHandle<archive, archive_read_free>;
using ArchiveWriter = shellkit::UniqueHandle<archive, archive_write_free>;
using ArchiveEntry = shellkit::UniqueHandle<archive_entry, archive_entry_free>;

}  // namespace ormi::updates
