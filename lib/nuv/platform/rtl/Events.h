/// @file
/// TNuvEvent: the type of every event member (OnX). It is used as a std::function of the
/// same signature is (assign a callable or nullptr, test with `if (OnX)`, call `OnX(args)`,
/// copy one event into another), but an unassigned event costs one pointer: the callable
/// lives in a heap block of its own, made when it is assigned.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace nuv {

template <class Signature>
class TNuvEvent;

template <class R, class... Args>
class TNuvEvent<R(Args...)> {
 public:
  TNuvEvent() noexcept = default;
  TNuvEvent(std::nullptr_t) noexcept {}  // NOLINT: implicit, as for std::function
  /// Any callable with this signature. A null function pointer or an empty std::function
  /// leaves the event unassigned.
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, TNuvEvent> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  TNuvEvent(F&& f) {  // NOLINT: implicit, as for std::function
    if (!IsNull(f)) fn_ = new TCallable<D>(std::forward<F>(f));
  }
  TNuvEvent(const TNuvEvent& other) : fn_(other.fn_ != nullptr ? other.fn_->Clone() : nullptr) {}
  TNuvEvent(TNuvEvent&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  ~TNuvEvent() { delete fn_; }

  TNuvEvent& operator=(const TNuvEvent& other) {
    if (this != &other) TNuvEvent(other).swap(*this);
    return *this;
  }
  TNuvEvent& operator=(TNuvEvent&& other) noexcept {
    TNuvEvent(std::move(other)).swap(*this);
    return *this;
  }
  TNuvEvent& operator=(std::nullptr_t) noexcept {
    delete std::exchange(fn_, nullptr);
    return *this;
  }
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, TNuvEvent> &&
                                     std::is_invocable_r_v<R, D&, Args...>>>
  TNuvEvent& operator=(F&& f) {
    TNuvEvent(std::forward<F>(f)).swap(*this);
    return *this;
  }

  void swap(TNuvEvent& other) noexcept { std::swap(fn_, other.fn_); }

  explicit operator bool() const noexcept { return fn_ != nullptr; }
  friend bool operator==(const TNuvEvent& e, std::nullptr_t) noexcept { return e.fn_ == nullptr; }

  /// Throws std::bad_function_call when unassigned, as std::function does.
  R operator()(Args... args) const {
    if (fn_ == nullptr) throw std::bad_function_call();
    return fn_->Call(std::forward<Args>(args)...);
  }

 private:
  struct TCallableBase {
    virtual ~TCallableBase() = default;
    virtual R Call(Args... args) = 0;
    virtual TCallableBase* Clone() const = 0;
  };
  template <class F>
  struct TCallable final : TCallableBase {
    template <class G>
    explicit TCallable(G&& g) : f(std::forward<G>(g)) {}
    R Call(Args... args) override {
      if constexpr (std::is_void_v<R>)
        std::invoke(f, std::forward<Args>(args)...);
      else
        return std::invoke(f, std::forward<Args>(args)...);
    }
    TCallableBase* Clone() const override { return new TCallable(f); }
    F f;
  };

  template <class F>
  static bool IsNull(const F& f) {
    if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>)
      return f == nullptr;
    else if constexpr (IsStdFunction<F>::value)
      return !f;
    else
      return false;
  }
  template <class F>
  struct IsStdFunction : std::false_type {};
  template <class S>
  struct IsStdFunction<std::function<S>> : std::true_type {};

  TCallableBase* fn_ = nullptr;
};

}  // namespace nuv
