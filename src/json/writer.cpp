#include "json/writer.h"

// Placeholder until the encoder lands.
namespace json {
Writer::Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}
void Writer::BeginObject() { BeforeValue(); out_ += '{'; nonEmpty_.push_back(false); }
void Writer::EndObject() { nonEmpty_.pop_back(); out_ += '}'; }
void Writer::BeginArray() { BeforeValue(); out_ += '['; nonEmpty_.push_back(false); }
void Writer::EndArray() { nonEmpty_.pop_back(); out_ += ']'; }
void Writer::Key(std::string_view key) { BeforeValue(); AppendString(out_, key); out_ += ':'; afterKey_ = true; }
void Writer::String(std::string_view v) { BeforeValue(); AppendString(out_, v); }
void Writer::Int(int64_t v) { BeforeValue(); out_ += std::to_string(v); }
void Writer::Double(double v) { BeforeValue(); AppendDouble(out_, v); }
void Writer::Bool(bool v) { BeforeValue(); out_ += v ? "true" : "false"; }
void Writer::Null() { BeforeValue(); out_ += "null"; }
void Writer::Time(std::chrono::system_clock::time_point t) { BeforeValue(); AppendTime(out_, t, true); }
void Writer::BeforeValue() {
  if (afterKey_) { afterKey_ = false; return; }
  if (!nonEmpty_.empty()) { if (nonEmpty_.back()) out_ += ','; nonEmpty_.back() = true; }
}
void Writer::NewLine() {}
void AppendString(std::string& out, std::string_view text) { out += '"'; out += text; out += '"'; }
bool AppendDouble(std::string& out, double value) { out += std::to_string(value); return true; }
void AppendTime(std::string& out, std::chrono::system_clock::time_point, bool) { out += "\"\""; }
}  // namespace json
