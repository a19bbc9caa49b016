/*
 * Downloads a pop-up image and hands its bytes to a callback on the main queue, or logs why it
 * could not. The size cap is set on a copy of the shared client's options, and the completion
 * sorts the outcome in order: transport error, non-2xx status, then a non-image type or empty
 * body. Only the last branch delivers, and it returns before the shared log line.
 */
#include "rich_push/ImageLoader.h"

#include <cctype>
#include <memory>

#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "support/Logging.h"
#include "support/UserConsent.h"

namespace pulsegram {
namespace {

// Lower-cases the header before the prefix test, so "Image/PNG" counts; a missing header becomes
// the empty text and fails the test.
bool isImage(const platform::HttpResponse& response) {
  auto type = response.header("Content-Type").value_or("");
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.rfind("image/", 0) == 0;
}

}  // namespace

void ImageLoader::load(const std::string& url, std::function<void(std::vector<std::uint8_t>)> onImage) {
  if (!UserConsent::shared().allowsSending())
    return;  // no download without consent: the pop-up shows no image
  // Held by value, so setting maxResponseBodySize here leaves the shared client's options
  // unchanged for other requests.
  platform::HttpOptions options = platform::HttpClient::shared().options();
  options.maxResponseBodySize = maxImageBytes;
  platform::HttpClient::shared()
      .get(url, {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}, options)
      .continueWith([url, onImage = std::move(onImage)](const platform::Task<platform::HttpResponse>& task) {
        std::string problem;
        const auto response = task.result();  // a copy: the task hands out its result by value
        if (auto error = task.error()) {
          problem = error->localizedDescription;
        } else if (response->status < 200 || response->status >= 300) {
          problem = "HTTP status " + std::to_string(response->status);
        } else if (!isImage(*response) || response->body.empty()) {
          problem = "the answer is no image";
        } else {
          // The block captures a pointer rather than the bytes themselves, and onImage then
          // receives them moved out of it.
          auto image =
              std::make_shared<std::vector<std::uint8_t>>(response->body.begin(), response->body.end());
          platform::DispatchQueue::main()->async([onImage, image] { onImage(std::move(*image)); });
          return;
        }
        RemoteLogger::information.log("Could not load the pop-up image " + url + ": " + problem);
      });
}

}  // namespace pulsegram
