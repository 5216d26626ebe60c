#include "ws_text.hpp"

#include <nlohmann/json.hpp>

namespace depthscope::ws_client {

TextFrame classify_text(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return TextFrame::NotJson;
  std::string_view type;
  if (j.is_object()) {
    if (auto it = j.find("type"); it != j.end() && it->is_string()) type = it->get_ref<const std::string&>();
  }
  if (type == "Ping") return TextFrame::Ping;
  if (type == "Status") return TextFrame::Status;
  return TextFrame::Other;
}

}  // namespace depthscope::ws_client
