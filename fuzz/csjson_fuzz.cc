// Parses arbitrary bytes as a controller protocol message and renders it for
// the page. The first byte picks the message type (every type of the
// protocol, nested ones included); the rest is the wire data. A failed parse
// is fine; what parses must render to valid JSON. The same bytes also serve
// as a field name: the allocation-free member name builder must agree with
// the plain one and give only ASCII letters, digits and a final underscore.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "launcher/internal/csjson/csjson.h"

namespace {

using google::protobuf::Descriptor;

void AddWithNested(const Descriptor* type, std::vector<const Descriptor*>& out) {
  // Map entries are rendered as part of their map field, never on their own.
  if (type->options().map_entry()) return;
  out.push_back(type);
  for (int i = 0; i < type->nested_type_count(); ++i) AddWithNested(type->nested_type(i), out);
}

std::vector<const google::protobuf::Message*> Prototypes() {
  const auto* file = controllergrpc::InitResponse::descriptor()->file();
  std::vector<const Descriptor*> types;
  for (int i = 0; i < file->message_type_count(); ++i) AddWithNested(file->message_type(i), types);
  std::vector<const google::protobuf::Message*> prototypes;
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const Descriptor* type : types) prototypes.push_back(factory->GetPrototype(type));
  return prototypes;
}

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckPropertyName(std::string_view name) {
  static kestru::csjson::PropertyNameBuffer buffer;
  const std::string plain = kestru::csjson::PropertyName(name, "Settings");
  if (buffer.Build(name, "Settings") != plain) Fail("member name builders disagree", plain);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '_' && i + 1 == plain.size()))
      Fail("unexpected byte in member name", plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused strings are logged by the library one line each; at this rate
  // that is noise, and the refusal itself is an ordinary outcome here.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto* prototypes = new std::vector(Prototypes());
  if (size == 0) return 0;
  CheckPropertyName(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto* prototype = (*prototypes)[data[0] % prototypes->size()];
  std::unique_ptr<google::protobuf::Message> message(prototype->New());
  if (!message->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  const std::string rendered = kestru::csjson::Message(*message).Dump();
  if (!nlohmann::json::accept(rendered)) Fail("rendered text is not JSON", rendered);
  return 0;
}
