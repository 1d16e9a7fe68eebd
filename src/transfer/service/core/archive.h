// Archiving a package's rows before they are removed for good: the package,
// its files, its package jobs and its file jobs (with statistics of their
// transfer tasks) are copied into the archive tables in one transaction, so
// a package is archived completely or not at all.
#pragma once

#include <expected>
#include <string_view>

#include "transfer/models/archive.h"
#include "utils/db/db.h"

namespace transfer::service::core {

// Archives one package, deleted or not. ErrModelNotExist when there is no such
// package; a database error otherwise, with nothing of the package archived.
// A package archived before fails on the unique package id.
std::expected<void, utils::db::Error> archivePackage(std::string_view package_id);

// The archive row of one file job, with the statistics of the tasks of its
// file, operation and user read through tx. A failed read leaves the
// statistics at zero.
transfer::models::FileJobArchive convertToFileJobArchive(const transfer::models::FileJob& job,
                                                         utils::db::Session& tx);

// Whether the package has an archive row.
std::expected<bool, utils::db::Error> packageArchived(std::string_view package_id);

}  // namespace transfer::service::core
