#include "ws_text.hpp"

#include <nlohmann/json.hpp>

#include "jsonbound/json_depth.hpp"

namespace depthscope::ws_client {

TextFrame classify_text(std::string_view text) {
  // Bounded: a frame of nested brackets would otherwise cost memory per level and hold the read
  // loop while it is built and freed. Too deep is passed over like text that is not JSON.
  const auto parsed = jsonbound::parse_bounded<nlohmann::json>(text, [](int, auto, auto&) {}, false);
  if (!parsed) return TextFrame::NotJson;
  const nlohmann::json& j = *parsed;
  std::string_view type;
  if (j.is_object()) {
    if (auto it = j.find("type"); it != j.end() && it->is_string()) type = it->get_ref<const std::string&>();
  }
  if (type == "Ping") return TextFrame::Ping;
  if (type == "Status") return TextFrame::Status;
  return TextFrame::Other;
}

}  // namespace depthscope::ws_client
