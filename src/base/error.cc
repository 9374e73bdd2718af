/*
 * Builds and inspects chains of immutable `Impl` nodes: `Error(message)` creates a root node, and
 * `Wrapping`, `Wrap` and each payload call add a node that points at the node it wraps. Copies
 * share nodes, so `Is` walks cause pointers and compares addresses. The HTTP helpers store and
 * look up an `HttpStatus` payload. The two `internal` functions serve `Result`'s misuse paths:
 * each prints a message to standard error and aborts.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

namespace base {

Error::Error(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(message);
  impl_ = std::move(impl);
}

Error Error::Wrapping(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause.impl_);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

std::optional<Error> Error::Cause() const {
  if (!impl_->cause) return std::nullopt;
  return Error(impl_->cause);
}

Error Error::WithPayloadImpl(std::shared_ptr<const void> payload, std::type_index type) const {
  auto impl = std::make_shared<Impl>();
  impl->text = impl_->text;
  // The new node keeps the same text and points at the current node, so `Is` on the result still
  // matches this error and `As` still finds payloads attached earlier.
  impl->cause = impl_;
  impl->payload = std::move(payload);
  impl->payload_type = type;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

bool Error::Is(const Error& target) const {
  // Matching is by node address: an error built separately with equal text does not match, while a
  // copy does because it shares `impl_`.
  for (const Impl* i = impl_.get(); i != nullptr; i = i->cause.get()) {
    if (i == target.impl_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error::Wrapping(std::move(text), cause);
}

int HttpStatusOf(const Error& err) {
  const HttpStatus* s = err.As<HttpStatus>();
  // Zero stands for "no status anywhere along the chain".
  return s != nullptr ? s->code : 0;
}

Error WithHttpStatus(const Error& err, int code) { return err.WithPayload(HttpStatus{code}); }

namespace internal {

void DieValueOfError(const Error& err) {
  std::fprintf(stderr, "Result::value() on an error: %s\n", err.Text().c_str());
  std::abort();
}

void DieErrorOfSuccess() {
  std::fputs("Result::error() on a success\n", stderr);
  std::abort();
}

}  // namespace internal

}  // namespace base
