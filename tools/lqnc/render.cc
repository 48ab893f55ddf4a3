#include "tools/lqnc/render.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <vector>

namespace kestru::lqnc {
namespace {

namespace pb = google::protobuf;

std::string SubstituteText(std::string_view text, const Variables& variables) {
  std::string out;
  while (true) {
    const std::size_t open = text.find("${");
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const auto it = variables.find(name);
    if (it != variables.end()) {
      out.append(it->second);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

void Redact(pb::Message& message) {
  const pb::Reflection& r = *message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    const std::string& name = field->name();
    if (name.find("Token") != std::string::npos || name.find("Password") != std::string::npos) {
      r.ClearField(&message, field);
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated()) {
      Redact(*r.MutableMessage(&message, field));
    }
  }
}

}  // namespace

nlohmann::json Substitute(const nlohmann::json& value, const Variables& variables) {
  if (value.is_string()) return SubstituteText(value.get_ref<const std::string&>(), variables);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(Substitute(element, variables));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, element] : value.items()) out[key] = Substitute(element, variables);
    return out;
  }
  return value;
}

std::expected<void, std::string> ApplyFields(const nlohmann::json& fields,
                                             const Variables& variables, pb::Message& message) {
  if (fields.is_null()) return {};
  if (!fields.is_object()) return std::unexpected("expected an object of fields");
  const pb::Descriptor& type = *message.GetDescriptor();
  std::vector<const pb::FieldDescriptor*> named;
  for (const auto& [key, value] : fields.items()) {
    const pb::FieldDescriptor* field = type.FindFieldByName(key);
    if (!field) return std::unexpected(type.name() + " has no field \"" + key + "\"");
    named.push_back(field);
  }
  std::unique_ptr<pb::Message> parsed(message.New());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  const auto status =
      pb::util::JsonStringToMessage(Substitute(fields, variables).dump(), parsed.get(), options);
  if (!status.ok()) return std::unexpected(std::string(status.message()));
  for (const pb::FieldDescriptor* field : named)
    message.GetReflection()->ClearField(&message, field);
  message.GetReflection()->SwapFields(&message, parsed.get(), named);
  return {};
}

std::string RedactedText(const pb::Message& message) {
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  Redact(*copy);
  return copy->ShortDebugString();
}

}  // namespace kestru::lqnc
