/*
 * Reports the signed-in e-mail and replaces the stored list of other PCs. Both handlers start from
 * settings_snapshot; only the replacement writes, through change_settings on the blocking pool,
 * and it answers once that save has ended.
 */
#include "server/routes/account.h"

#include "peers/account_link.h"

namespace tovan {

Task<Response> account_get(std::shared_ptr<AppState> state, std::shared_ptr<Request>) {
  const Settings settings = settings_snapshot(*state);
  Json reply = Json::object();
  // An e-mail still in the settings is held back while there is no account token.
  reply["email"] = settings.account_token.empty() ? std::string() : settings.account_email;
  co_return json_response(200, reply);
}

Task<Response> pcs_replace(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const std::string own = settings_snapshot(*state).pc_id;
  std::vector<OtherPc> pcs;
  if (req->json.is_object())
    if (auto list = req->json.find("pcs"); list != req->json.end() && list->is_array())
      for (const auto& item : *list) {
        // The limit counts entries kept, so those other_pc_from_json gives nothing for take no
        // place.
        if (pcs.size() >= k_other_pcs_most) break;
        if (auto pc = other_pc_from_json(item, own)) pcs.push_back(std::move(*pc));
      }
  auto save = [state, pcs = std::move(pcs)] {
    return change_settings(*state, [&](Settings& s) { s.other_pcs = pcs; });
  };
  const auto saved = co_await on_blocking_pool(std::move(save));
  // A list this PC would forget at its next start is not reported as taken.
  if (!saved) co_return error_response(*state, 500, unsaved_change_text(saved.error()));
  Json reply = Json::object();
  reply["ok"] = true;
  co_return json_response(200, reply);
}

}  // namespace tovan
