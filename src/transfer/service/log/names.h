// Completing log rows with names: users and projects through the management
// centre (only while transfer/service::UseManageRPC is set), projects also
// through the project cache, files and packages from the database. A look-up
// that fails leaves the fields as they were.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "transfer/api/msg/user.h"
#include "transfer/models/models.h"
#include "utils/db/table.h"
#include "utils/log/log.h"

namespace transfer::service::log {

// The user's name from the management centre; name stays on failure.
void FillUserName(std::string_view user_id, std::string& name);

// The project from the management centre; none on failure.
std::optional<api::msg::Project> ManageProject(std::string_view project_id);
// The project from the project cache (its expiry renewed); none when missing.
std::optional<api::msg::Project> CachedProject(std::string_view project_id);
// ManageProject, else CachedProject.
std::optional<api::msg::Project> AnyProject(std::string_view project_id);

// The project's name and, when it has a creator, the root user.
void FillProject(const api::msg::Project& project, std::string& name, std::string& root_id, std::string& root_name);

// The file's name and the package's title, from the database.
void FillFileAndPackage(std::string_view file_id, std::string& file_name, std::string_view package_id,
                        std::string& package_name);

// The names of a task's row (task log, hourly task log): file, package,
// user, project and root user.
template <class Row>
void FillTaskNames(Row& row) {
  FillFileAndPackage(row.FileId, row.FileName, row.PackageId, row.PackageName);
  FillUserName(row.UserId, row.UserName);
  if (auto project = ManageProject(row.ProjectId)) {
    FillProject(*project, row.ProjectName, row.RootUserId, row.RootUserName);
  }
}

// Inserts a completed log row; a row the database refuses is lost, so that is
// logged at ERROR.
template <class Row>
void InsertLogged(Row& row) {
  if (auto r = transfer::models::Insert(row); !r) {
    utils::log::Errorf("log row {} not written: {}", row.Id, r.error().text);
  }
}

// A row printed with each field's name and value: "{Id:... TaskId:...}".
template <class T>
std::string Describe(const T& row) {
  std::string out = "{";
  for (const auto& c : utils::db::TableOf<T>().columns) {
    if (out.size() > 1) out += ' ';
    out += c.field + ':';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (!std::is_same_v<V, std::nullptr_t>) fmt::format_to(std::back_inserter(out), "{}", v);
        },
        c.get(row));
  }
  return out + "}";
}

}  // namespace transfer::service::log
