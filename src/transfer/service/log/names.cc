/*
 * Look-ups behind the name-filling helpers: management-centre calls, gated by UseManageRPC, with
 * the project cache as fallback, and database reads of files and packages. Each writes its outputs
 * only when its look-up succeeds.
 */
#include "transfer/service/log/names.h"

#include "transfer/models/models.h"
#include "transfer/service/core/keepalive.h"
#include "transfer/service/rpc/manage.h"
#include "transfer/service/settings.h"

namespace transfer::service::log {

void FillUserName(std::string_view user_id, std::string& name) {
  if (!UseManageRPC) return;
  auto user = rpc::Manage().GetUserInfo(user_id);
  // Both the call and its result must be present before the name is written.
  if (user && *user) name = (*user)->Name;
}

std::optional<api::msg::Project> ManageProject(std::string_view project_id) {
  if (!UseManageRPC) return std::nullopt;
  auto p = rpc::Manage().GetProject(project_id);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<api::msg::Project> CachedProject(std::string_view project_id) {
  auto p = core::GetProjectCache(project_id, true);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::optional<api::msg::Project> AnyProject(std::string_view project_id) {
  // A project the centre cannot give (or any project, while UseManageRPC is off) comes from the
  // cache.
  if (auto p = ManageProject(project_id)) return p;
  return CachedProject(project_id);
}

void FillProject(const api::msg::Project& project, std::string& name, std::string& root_id, std::string& root_name) {
  name = project.Name;
  if (project.Creater) {
    root_id = project.Creater->Id;
    root_name = project.Creater->Name;
  }
}

void FillFileAndPackage(std::string_view file_id, std::string& file_name, std::string_view package_id,
                        std::string& package_name) {
  if (auto f = models::GetFile(file_id)) file_name = f->Name;
  if (auto p = models::GetPackageUnscoped(package_id)) package_name = p->Title;
}

}  // namespace transfer::service::log
