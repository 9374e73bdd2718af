// Errors as values.
//
// An `Error` is an immutable, cheaply copied failure: the text a user reads, an optional wrapped
// cause that stays inspectable, and optional typed payloads (an HTTP status, a process exit, a
// provider failure). `Result<T>` holds either a value or an `Error`; `Result<void>` reports
// success or failure only. Exceptions never cross our function boundaries: the one adapter that
// calls a throwing library catches and turns what it throws into an `Error`.
//
// Sentinel errors (`ContextCanceled()`, `ErrNotFound()` in other files) are compared with `Is`,
// which walks the chain of wrapped causes and matches by identity, as Go's errors.Is does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  // An error whose text is `message`.
  explicit Error(std::string message);

  // An error whose full text is `text` and whose cause is `cause`; for messages where the
  // cause's text is not simply appended ("quorvex: retry 3 (%w)"). `text` should contain the
  // cause's text.
  static Error Wrapping(std::string text, Error cause);

  // The whole text, causes included.
  const std::string& Text() const { return impl_->text; }
  const std::string& message() const { return impl_->text; }

  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // True when this error or any cause is `target` itself (identity, not text).
  bool Is(const Error& target) const;

  // Returns an error with the same text that carries `payload` and wraps this one (so `Is`
  // still matches this error). The payload is found with `As<P>()` on the result or on any
  // error that wraps it.
  template <typename P>
  Error WithPayload(P payload) const {
    return WithPayloadImpl(std::make_shared<const P>(std::move(payload)), typeid(P));
  }

  // The first payload of type `P` along the chain, or nullptr.
  template <typename P>
  const P* As() const {
    for (const Impl* i = impl_.get(); i != nullptr; i = i->cause.get()) {
      if (i->payload && i->payload_type == typeid(P)) {
        return static_cast<const P*>(i->payload.get());
      }
    }
    return nullptr;
  }

  // Identity: two copies of one error are the same error.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = typeid(void);
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  Error WithPayloadImpl(std::shared_ptr<const void> payload, std::type_index type) const;

  std::shared_ptr<const Impl> impl_;
};

// "prefix: <cause text>", keeping `cause` inspectable.
Error Wrap(const Error& cause, std::string_view prefix);

// Payload for errors that carry an HTTP status code (server responses, provider failures).
struct HttpStatus {
  int code = 0;
};

// The HTTP status carried anywhere along the chain, or 0.
int HttpStatusOf(const Error& err);

// Returns `err` carrying an HTTP status.
Error WithHttpStatus(const Error& err, int code);

namespace internal {

// Print "Result::value() on an error: <text>" or "Result::error() on a success" to standard
// error and abort: asking a `Result` for what it does not hold is a bug in the caller.
[[noreturn]] void DieValueOfError(const Error& err);
[[noreturn]] void DieErrorOfSuccess();

}  // namespace internal

// A value or an error.
//
// `value()`, `*` and `->` on an error, and `error()` on a success, abort the program with a
// message naming the misuse (and the error's text); check `ok()` first, or use the macros
// below.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    CheckValue();
    return std::get<0>(v_);
  }
  const T& value() const& {
    CheckValue();
    return std::get<0>(v_);
  }
  T&& value() && {
    CheckValue();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value when ok, `fallback` otherwise.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const Error& error() const& {
    if (ok()) internal::DieErrorOfSuccess();
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) internal::DieErrorOfSuccess();
    return std::get<1>(std::move(v_));
  }

 private:
  void CheckValue() const {
    if (!ok()) internal::DieValueOfError(std::get<1>(v_));
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    if (ok()) internal::DieErrorOfSuccess();
    return *err_;
  }
  Error&& error() && {
    if (ok()) internal::DieErrorOfSuccess();
    return std::move(*err_);
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

// Success for `Result<void>` returns, read as `return base::Ok();`.
inline Result<void> Ok() { return {}; }

}  // namespace base

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function when it failed.
#define RETURN_IF_ERROR(expr)                                       \
  do {                                                              \
    auto base_result_ = (expr);                                     \
    if (!base_result_.ok()) return std::move(base_result_).error(); \
  } while (false)

// Declares or assigns `lhs` from the value of `expr` (a Result), or returns its error:
//   ASSIGN_OR_RETURN(auto config, Load(folder));
//   ASSIGN_OR_RETURN(out->tabs, DecodeTabList(text));
//
// With GCC and Clang the expansion is one statement (an assignment or declaration from a
// statement expression, as SerenityOS's TRY), so `if (fresh) ASSIGN_OR_RETURN(value, Fetch());
// else value = cached;` means what it reads. Elsewhere it is a declaration and two statements,
// and under an unbraced `if`, `else` or loop the later ones name a temporary that is out of
// scope: the misuse does not compile, rather than silently running the rest unconditionally.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_result_, __COUNTER__), lhs, expr)
#if defined(__GNUC__)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)    \
  lhs = __extension__({                           \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
    std::move(tmp).value();                       \
  })
#else
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#endif
