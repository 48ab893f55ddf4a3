#include "launcher/internal/bridge/bridge.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "launcher/internal/bridge/script_template.h"
#include "launcher/internal/json/read.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/url/url.h"

namespace kestru::bridge {
namespace {

constexpr std::string_view kHost = "window.__quandrelHost";

// A script condition that holds only while the document it runs in has one
// of `allowed` as its origin. window and location cannot be redefined or
// shadowed by a page, and === on strings cannot be hooked.
std::string OriginGuard(const std::vector<std::string>& allowed) {
  if (allowed.empty()) return "false";
  std::string guard = "(";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) guard += "||";
    guard += "window.location.origin===";
    json::AppendString(guard, allowed[i]);
  }
  guard += ")";
  return guard;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

struct Request {
  std::int64_t id = 0;
  std::string service;
  std::string method;
  Args args;
};

// A member that is present must have the expected type; null counts as absent.
std::optional<Request> DecodeRequest(std::string_view message) {
  auto parsed = json::Parse(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Request request;
  if (const auto* id = json::Member(*parsed, "id"); id != nullptr && !id->is_null()) {
    if (!id->is_number()) return std::nullopt;
    auto value = json::IntMember(*parsed, "id");
    if (!value) return std::nullopt;
    request.id = *value;
  }
  for (auto [name, field] :
       {std::pair{"service", &request.service}, std::pair{"method", &request.method}}) {
    const auto* member = json::Member(*parsed, name);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *field = member->get<std::string>();
  }
  if (const auto* args = json::Member(*parsed, "args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return std::nullopt;
    std::vector<nlohmann::json> values(args->begin(), args->end());
    request.args = Args(std::move(values));
  }
  if (request.method.empty()) return std::nullopt;
  return request;
}

std::string ErrorJson(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

}  // namespace

std::expected<std::string, std::string> Answer::Encode() const {
  if (std::holds_alternative<std::monostate>(value_)) return std::string("null");
  if (const auto* value = std::get_if<json::Value>(&value_)) return value->Encode();
  const auto& raw = std::get<RawJson>(value_);
  if (!nlohmann::json::accept(raw.text)) {
    return std::unexpected(std::string("json: result is not valid JSON text"));
  }
  return raw.text;
}

DispatchSink::DispatchSink(Dispatch dispatch, std::function<std::string()> document_url,
                           std::function<void(const std::string&)> eval)
    : dispatch_(std::move(dispatch)),
      view_(std::make_shared<const View>(View{std::move(document_url), std::move(eval)})) {}

void DispatchSink::EvalOnMainThread(std::string script,
                                    std::function<bool(std::string_view)> admit) {
  dispatch_([view = view_, script = std::move(script), admit = std::move(admit)] {
    if (admit(view->document_url())) view->eval(script);
  });
}

Handler Action(std::function<void(const Args&)> body) {
  return [body = std::move(body)](const Args& args) -> HandlerResult {
    body(args);
    return Answer();
  };
}

Bridge::Bridge(logging::Logger log, std::vector<std::string> allowed,
               std::shared_ptr<ScriptSink> sink)
    : log_(std::move(log)),
      allowed_(std::make_shared<const std::vector<std::string>>(std::move(allowed))),
      originGuard_(OriginGuard(*allowed_)),
      sink_(std::move(sink)) {}

Bridge::~Bridge() { tasks_.Wait(); }

void Bridge::Wait() { tasks_.Wait(); }

void Bridge::Register(Service service) {
  auto entry = std::make_shared<const Service>(std::move(service));
  const std::string name = text::ToLower(entry->name);
  std::unique_lock lock(mu_);
  // A replaced service keeps its place in the order and loses its old keys.
  if (auto old = services_.find(name); old != services_.end()) {
    const auto previous = old->second;
    std::erase_if(services_, [&](const auto& kv) { return kv.second == previous; });
    std::replace(order_.begin(), order_.end(), previous, entry);
  } else {
    order_.push_back(entry);
  }
  services_[name] = entry;
  if (!entry->legacy.empty()) services_[text::ToLower(entry->legacy)] = entry;
}

std::string Bridge::Script(const Info& info, bool legacy_shim) const {
  std::string bootstrap;
  json::Writer w(bootstrap);
  w.BeginObject();
  w.Key("version");
  w.Int(kBootstrapVersion);
  w.Key("allowedOrigins");
  w.BeginArray();
  for (const auto& origin : *allowed_) w.String(origin);
  w.EndArray();
  w.Key("legacyShim");
  w.Bool(legacy_shim);
  w.Key("services");
  w.BeginArray();
  {
    std::shared_lock lock(mu_);
    for (const auto& service : order_) {
      w.BeginObject();
      w.Key("name");
      w.String(service->name);
      if (!service->legacy.empty()) {
        w.Key("legacy");
        w.String(service->legacy);
      }
      w.Key("methods");
      w.BeginArray();
      // std::map keeps the names in ascending byte order already.
      for (const auto& [method, handler] : service->methods) w.String(method);
      w.EndArray();
      w.EndObject();
    }
  }
  w.EndArray();
  w.Key("info");
  w.BeginObject();
  w.Key("tenant");
  w.String(info.tenant);
  w.Key("appName");
  w.String(info.appName);
  w.Key("brand");
  w.String(info.brand);
  w.Key("hostVersion");
  w.String(info.hostVersion);
  w.Key("debug");
  w.Bool(info.debug);
  w.EndObject();
  w.Key("maxQueue");
  w.Int(kMaxQueue);
  w.EndObject();

  std::string script(ScriptTemplate());
  if (const auto at = script.find(kPlaceholder); at != std::string::npos) {
    script.replace(at, kPlaceholder.size(), bootstrap);
  }
  return script;
}

bool Bridge::OriginAllowed(std::string_view url) const {
  const std::string origin = url::Origin(url);
  return !origin.empty() && Contains(*allowed_, origin);
}

std::expected<Handler, std::string> Bridge::Lookup(std::string_view service,
                                                   std::string_view method) const {
  std::shared_ptr<const Service> found;
  {
    std::shared_lock lock(mu_);
    if (auto it = services_.find(text::ToLower(service)); it != services_.end()) found = it->second;
  }
  if (!found) return std::unexpected("unknown service " + text::Quote(service));
  if (auto it = found->methods.find(std::string(method)); it != found->methods.end()) {
    return it->second;
  }
  for (const auto& [name, handler] : found->methods) {
    if (text::EqualFold(name, method)) return handler;
  }
  return std::unexpected("unknown method " + std::string(service) + "." + std::string(method));
}

void Bridge::HandleMessage(std::string_view source, std::string_view message) {
  auto request = DecodeRequest(message);
  if (!request) {
    log_.Warn("bridge: malformed message", {{"source", source}});
    return;
  }
  if (!OriginAllowed(source)) {
    log_.Warn("bridge: rejected message from origin",
              {{"source", source}, {"service", request->service}, {"method", request->method}});
    Reply(request->id, std::unexpected(std::string("origin not allowed")));
    return;
  }
  auto handler = Lookup(request->service, request->method);
  if (!handler) {
    log_.Warn("bridge: unknown method",
              {{"service", request->service}, {"method", request->method}});
    Reply(request->id, std::unexpected(handler.error()));
    return;
  }
  log_.Debug("bridge call", {{"service", request->service}, {"method", request->method}});
  tasks_.Go([this, id = request->id, service = std::move(request->service),
             method = std::move(request->method), handler = std::move(*handler),
             args = std::move(request->args)]() mutable {
    Run(id, std::move(service), std::move(method), std::move(handler), std::move(args));
  });
}

void Bridge::Run(std::int64_t id, std::string service, std::string method, Handler handler,
                 Args args) {
  std::optional<std::string> failure;
  HandlerResult result = std::unexpected(std::string());
  try {
    result = handler(args);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    log_.Error("bridge: handler panic",
               {{"service", service}, {"method", method}, {"panic", *failure}});
    result = std::unexpected(service + "." + method + " failed");
  }
  Reply(id, result);
}

void Bridge::Reply(std::int64_t id, const HandlerResult& result) {
  if (id == 0) return;
  if (!result) {
    Send(ReplyScript(id, false, ErrorJson(result.error())));
    return;
  }
  auto encoded = result->Encode();
  if (!encoded) {
    Send(ReplyScript(id, false, ErrorJson(encoded.error())));
    return;
  }
  Send(ReplyScript(id, true, *encoded));
}

void Bridge::Emit(const json::Value& event) {
  if (!event.is_object()) {
    log_.Error("bridge: cannot encode event", {{"type", ""}, {"err", "event is not an object"}});
    return;
  }
  auto encoded = event.Encode();
  if (!encoded) {
    const json::Value* type = event.Find("type");
    log_.Error(
        "bridge: cannot encode event",
        {{"type", type != nullptr ? type->AsString() : std::string()}, {"err", encoded.error()}});
    return;
  }
  Send(EventScript(*encoded));
}

std::string Bridge::ReplyScript(std::int64_t id, bool ok, std::string_view value_json) const {
  std::string script = originGuard_;
  script += "&&";
  script += kHost;
  script += "&&";
  script += kHost;
  script += ".resolve(";
  script += std::to_string(id);
  script += ok ? ",true," : ",false,";
  script += value_json;
  script += ")";
  return script;
}

std::string Bridge::EventScript(std::string_view event_json) const {
  std::string script = originGuard_;
  script += "&&";
  script += kHost;
  script += "&&";
  script += kHost;
  script += ".emit(";
  script += event_json;
  script += ")";
  return script;
}

void Bridge::Send(std::string script) {
  // The admission check runs on the main thread against the document that is
  // current when the script is evaluated, not when it was produced.
  sink_->EvalOnMainThread(std::move(script), [allowed = allowed_](std::string_view document_url) {
    const std::string origin = url::Origin(document_url);
    return !origin.empty() && Contains(*allowed, origin);
  });
}

}  // namespace kestru::bridge
