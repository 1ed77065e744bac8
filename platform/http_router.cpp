/*
 * Routes requests to handlers by path and method, and builds the responses they return. route()
 * groups handlers under their segment pattern, and mount() adds nested routers whose prefixes
 * dispatch_path tries first, stripping the prefix and recursing. Among the routes that match, the
 * most literal one wins, and methods of routes with the same shape are pooled. An unknown method
 * gets 405 with Allow; otherwise the path parameters are percent-decoded, checked as UTF-8 and
 * stored in the context before the handler runs.
 */
#include "platform/http_router.hpp"

#include <algorithm>

#include "platform/env.hpp"

namespace velmora::platform::http {
namespace {

namespace bhttp = beast::http;

// Expects a path starting with '/' and keeps empty segments: "/a//b/" gives {"a", "", "b", ""} and
// "/" gives {""}.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading '/'
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

bool is_param(std::string_view segment) {
  return segment.starts_with(':');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wraps a response that is already built in the same awaitable type that handlers return.
asio::awaitable<Response> ready(Response response) {
  co_return response;
}

}  // namespace

// ---- responses ----

std::string_view RequestContext::header(std::string_view name) const {
  // A missing header gives an empty view; the view points into the request.
  return to_std(request[beast::string_view(name.data(), name.size())]);
}

// Uses HTTP/1.1, leaves out Content-Type when `content_type` is empty, and sets the body length
// through prepare_payload.
Response make_response(Status status, std::string body, std::string_view content_type) {
  Response response{status, 11};
  if (!content_type.empty()) response.set(bhttp::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_response(Status status, const nlohmann::json& body) {
  return make_response(status, body.dump(), "application/json");
}

Response empty_response(Status status) {
  return make_response(status, {}, {});
}

// On failure the caller gets a ready 400 answer to return; on success the view points into the
// request body.
std::expected<std::string_view, Response> text_body(const Request& request) {
  const std::string_view body = request.body();
  if (!is_valid_utf8(body))
    return std::unexpected(make_response(Status::bad_request, "request body is not valid UTF-8", kTextPlain));
  return body;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it, so a trailing "%" or "%4" fails. Decoded bytes may be
    // anything, including '/', so checking them is left to the caller.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// ---- router ----

struct Router::Route {
  std::vector<std::string> segments;
  // Kept in registration order; if one verb is registered twice, the first handler wins in
  // dispatch_path.
  std::vector<std::pair<Verb, Handler>> methods;

  // A parameter segment needs a non-empty path segment, so "/users/:id" matches "/users/7" but not
  // "/users/"; literal segments must be equal byte for byte.
  bool matches(const std::vector<std::string_view>& path) const {
    if (path.size() != segments.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (is_param(segments[i]) ? path[i].empty() : segments[i] != path[i]) return false;
    }
    return true;
  }
  // Both match the same path: at the first place where one has a literal and the other a parameter,
  // the literal one is more specific.
  bool beats(const Route& other) const {
    // Needs segment lists of equal length, which holds for two routes that match the same path.
    // For example, "/users/me" beats "/users/:id".
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (is_param(segments[i]) != is_param(other.segments[i])) return !is_param(segments[i]);
    }
    return false;
  }
  bool same_shape(const Route& other) const { return !beats(other) && !other.beats(*this); }
};

struct Router::Mount {
  std::string prefix;  // without a trailing '/'; empty mounts at the root
  Router nested;

  // With prefix "/whep": "/whep" gives "/", "/whep/x" gives "/x", and "/whep/" gives nullopt. An
  // empty prefix takes every path that starts with '/'.
  std::optional<std::string_view> strip(std::string_view path) const {
    if (!path.starts_with(prefix)) return std::nullopt;
    const auto rest = path.substr(prefix.size());
    if (rest.empty()) return std::string_view("/");
    if (!rest.starts_with('/')) return std::nullopt;  // "/whepx" is not below "/whep"
    // The nested "/" is the prefix itself; "/whep/" is a path of its own, which nothing serves.
    if (rest == "/" && !prefix.empty()) return std::nullopt;
    return rest;
  }
};

Router& Router::route(std::string_view pattern, Verb method, Handler handler) {
  std::vector<std::string> segments;
  // An empty pattern counts as "/"; a pattern with the same segments reuses its existing entry.
  for (auto segment : split_segments(pattern.empty() ? "/" : pattern)) segments.emplace_back(segment);
  auto existing = std::find_if(routes_.begin(), routes_.end(),
                               [&](const auto& route) { return route->segments == segments; });
  if (existing == routes_.end()) {
    routes_.push_back(std::make_shared<Route>(Route{std::move(segments), {}}));
    // The iterator is taken again because push_back may have invalidated it.
    existing = routes_.end() - 1;
  }
  (*existing)->methods.emplace_back(method, std::move(handler));
  return *this;
}

Router& Router::mount(std::string_view prefix, Router nested) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  mounts_.push_back(std::make_shared<Mount>(Mount{std::string(prefix), std::move(nested)}));
  return *this;
}

asio::awaitable<Response> Router::dispatch(RequestContext& context) const {
  return dispatch_path(context, context.path);
}

asio::awaitable<Response> Router::dispatch_path(RequestContext& context, std::string_view path) const {
  for (const auto& mount : mounts_) {
    // Mounts are tried in order, and the first prefix that matches decides, even when its router
    // then answers 404.
    if (auto rest = mount->strip(path)) return mount->nested.dispatch_path(context, *rest);
  }
  if (!path.starts_with('/')) return ready(empty_response(Status::not_found));
  const auto segments = split_segments(path);

  const Route* best = nullptr;
  for (const auto& route : routes_) {
    // Among equally specific matches, the earliest registered route stays best.
    if (route->matches(segments) && (best == nullptr || route->beats(*best))) best = route.get();
  }
  if (best == nullptr) return ready(empty_response(Status::not_found));

  // Routes of the same shape ("/:id" twice) share the path, so their methods are pooled.
  const Route* chosen = nullptr;
  const Handler* handler = nullptr;
  std::vector<Verb> allowed;
  for (const auto& route : routes_) {
    if (!route->matches(segments) || !route->same_shape(*best)) continue;
    for (const auto& [verb, candidate] : route->methods) {
      if (handler == nullptr && verb == context.request.method()) {
        chosen = route.get();
        handler = &candidate;
      }
      if (std::find(allowed.begin(), allowed.end(), verb) == allowed.end()) allowed.push_back(verb);
    }
  }
  // A 405 is given only when some route matched the path; Allow lists each verb once, separated by
  // commas without spaces.
  if (handler == nullptr) {
    std::string allow;
    for (auto verb : allowed) {
      if (!allow.empty()) allow += ',';
      allow += to_std(bhttp::to_string(verb));
    }
    auto response = empty_response(Status::method_not_allowed);
    response.set(bhttp::field::allow, allow);
    return ready(std::move(response));
  }

  // Clears values left from any earlier dispatch on this context.
  context.params.clear();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!is_param(chosen->segments[i])) continue;
    auto decoded = percent_decode(segments[i]);
    // Parameters are text: a segment that does not decode to UTF-8 cannot be one.
    if (!decoded || !is_valid_utf8(*decoded)) {
      return ready(make_response(Status::bad_request, "Invalid URL: cannot percent-decode a path segment",
                                 kTextPlain));
    }
    // The key drops the ':'; if a name repeats, the later segment's value is kept.
    context.params.insert_or_assign(chosen->segments[i].substr(1), std::move(*decoded));
  }
  return (*handler)(context);
}

}  // namespace velmora::platform::http
