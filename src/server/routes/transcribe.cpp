/*
 * Both handlers resolve the request's path to an uploaded video and use the resulting string as
 * the key of its transcription record, which a POST may set going and a GET reads.
 */
#include "server/routes/transcribe.h"

#include "media/transcribe.h"
#include "models/attachments.h"
#include "server/guard.h"

namespace tovan {

Task<Response> transcribe_start(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  std::string path;
  // A missing or non-string path stays empty and goes through the same check below.
  if (req->json.is_object())
    if (auto it = req->json.find("path"); it != req->json.end() && it->is_string()) path = it->get<std::string>();
  const auto video = uploaded_video_path(path, attachments_dir(*state));
  if (!video) co_return error_response(*state, 400, k_video_not_here);
  const std::string key = video->string();
  // Spawned, not awaited, so the reply doesn't wait for the job; when begin_transcription returns
  // false, the request just reports the current state.
  if (begin_transcription(key)) spawn_task(install_transcription_tools(key));
  co_return json_response(200, transcription_state(key));
}

Task<Response> transcribe_status(std::shared_ptr<AppState> state, std::shared_ptr<Request> req) {
  const auto video = uploaded_video_path(query_value(*req, "path").value_or(""), attachments_dir(*state));
  if (!video) co_return error_response(*state, 400, k_video_not_here);
  // The key has to be built as in transcribe_start to name the same record.
  co_return json_response(200, transcription_state(video->string()));
}

}  // namespace tovan
