#include "model/model.h"

#include <any>

namespace model {

void ToJson(json::Writer& w, const Valute& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("name");
  w.String(v.Name);
  w.Key("char_code");
  w.String(v.CharCode);
  w.Key("nominal");
  w.Double(v.Nominal);
  w.Key("date");
  w.Int(v.Date);
  w.Key("value");
  w.Double(v.Value);
  w.EndObject();
}

std::string_view RequestID(const std::any* value) {
  if (value != nullptr) {
    if (const auto* text = std::any_cast<std::string>(value)) return *text;
  }
  return "none";
}

}  // namespace model
