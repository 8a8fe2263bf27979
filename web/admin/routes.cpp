// The adapters between the engine's callback interface and the pages.
#include "web/admin/routes.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "web/admin/request_checks.h"

namespace tarnwell::admin {

namespace {

// What a response still has to send; it outlives one call when the output space is short.
struct Pending {
  std::string response;
  size_t sent = 0;
};

// Copies as much of the pending response as fits; true once all of it went out.
bool drain(Pending& pending, http::CallbackArg* arg) {
  size_t room = arg->output.size > arg->output.used ? arg->output.size - arg->output.used : 0;
  size_t n = std::min(room, pending.response.size() - pending.sent);
  if (n > 0) std::memcpy(arg->output.buffer + arg->output.used, pending.response.data() + pending.sent, n);
  arg->output.used += n;
  pending.sent += n;
  return pending.sent == pending.response.size();
}

struct RouteState {
  bool started = false;
  bool built = false;
  FormBody body;
  Pending pending;
};

std::string query_text(const http::CallbackArg* arg) {
  const char* query = http::request_env(arg, "QUERY_STRING");
  return query ? query : "";
}

}  // namespace

// The engine calls this repeatedly for one request, carrying RouteState through arg->state.
// Ownership moves into a unique_ptr and arg->state is cleared, so every return that does not
// release the state back frees it.
void serve_route(http::CallbackArg* arg) {
  const auto* route = static_cast<const Route*>(arg->user_data);
  std::unique_ptr<RouteState> state(static_cast<RouteState*>(arg->state));
  arg->state = nullptr;
  // On a closed connection the unique_ptr frees any state collected so far.
  if (arg->flags & http::CONNECTION_CLOSED) return;
  if (!state) state = std::make_unique<RouteState>();

  // A failed start sets built, so no body is read and the 411 or 413 text is drained like any
  // page.
  if (!state->built && route->kind == RouteKind::kForm && !state->started) {
    state->started = true;
    switch (state->body.start(http::find_content_length(arg))) {
      case FormBody::Start::kOk: break;
      case FormBody::Start::kNoLength:
        state->pending.response = kLengthRequired;
        state->built = true;
        break;
      case FormBody::Start::kTooLarge:
        state->pending.response = kTooLarge;
        state->built = true;
        break;
    }
  }
  if (!state->built && route->kind == RouteKind::kForm) {
    // add takes at most the bytes still expected, so consumed leaves bytes of a following request
    // with the engine.
    arg->input.consumed = state->body.add(arg->input.data, arg->input.length);
    if (!state->body.complete()) {
      // The body is not whole yet: keep the state and wait for the next call with more input.
      arg->state = state.release();
      return;
    }
  }
  if (!state->built) {
    // kChangingGet and kForm routes both pass the same-site check; for a form it runs only after
    // the whole body arrived.
    if (route->kind != RouteKind::kGet &&
        !same_site(http::request_header(arg, "Origin"), http::request_header(arg, "Referer"),
                   http::request_header(arg, "Host"))) {
      state->pending.response = kCrossSite;
    } else {
      // Query values come from QUERY_STRING only; for routes other than kForm the body was never
      // started, so the form data is built from an empty text.
      PageRequest request{FormData(query_text(arg)), FormData(state->body.body())};
      state->pending.response = route->page(request);
    }
    state->built = true;
  }
  // When the output space runs short, the state is kept and the next call resumes at pending.sent.
  if (drain(state->pending, arg)) {
    arg->flags |= http::OUTPUT_DONE;
    return;
  }
  arg->state = state.release();
}

void serve_ssi_text(http::CallbackArg* arg) {
  const auto* entry = static_cast<const SsiText*>(arg->user_data);
  std::unique_ptr<Pending> pending(static_cast<Pending*>(arg->state));
  arg->state = nullptr;
  if (arg->flags & http::CONNECTION_CLOSED) return;
  if (!pending) {
    pending = std::make_unique<Pending>();
    // A call without input data gives an empty parameter; all input is marked consumed before the
    // blanks are trimmed, e.g. "  abc " becomes "abc".
    std::string_view param(arg->input.data ? arg->input.data : "", arg->input.data ? arg->input.length : 0);
    arg->input.consumed = param.size();
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    while (!param.empty() && param.back() == ' ') param.remove_suffix(1);
    pending->response = entry->function(param);
  }
  if (drain(*pending, arg)) {
    arg->flags |= http::OUTPUT_DONE;
    return;
  }
  arg->state = pending.release();
}

}  // namespace tarnwell::admin
