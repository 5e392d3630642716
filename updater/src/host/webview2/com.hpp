#pragma once
// Small COM helpers for the WebView2 host: an owning interface pointer, event and completion
// handlers made from lambdas, and strings the callee allocated. MinGW has no WRL, so these
// stand in.

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/paths.hpp"

namespace velmora::host::win {

// Owns one reference.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* owned) : p_(owned) {}  // takes over a reference the caller holds
  Com(const Com& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  static Com share(T* borrowed) {
    if (borrowed) borrowed->AddRef();
    return Com(borrowed);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    *this = Com();
    return &p_;
  }
  // The same object as another interface, or empty when it has none.
  template <class U>
  Com<U> as(const IID& iid) const {
    Com<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

#pragma GCC diagnostic push
// COM interfaces declare no destructor; these objects are deleted only through Release(),
// which goes through Unknown's own virtual one.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// IUnknown for an object that implements exactly one interface besides IUnknown.
template <class Interface>
class Unknown : public Interface {
 public:
  explicit Unknown(const IID& iid) : iid_(iid) {}
  virtual ~Unknown() = default;
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  const IID& iid_;
  std::atomic<ULONG> refs_{1};
};

// A WebView2 handler (every one has `HRESULT Invoke(A, B)`) that calls a lambda.
template <class Interface, class A, class B>
class Handler final : public Unknown<Interface> {
 public:
  Handler(const IID& iid, std::function<HRESULT(A, B)> fn) : Unknown<Interface>(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return fn_ ? fn_(a, b) : S_OK; }

 private:
  std::function<HRESULT(A, B)> fn_;
};

#pragma GCC diagnostic pop

namespace detail {
template <class Method>
struct InvokeArgs;
template <class Interface, class A, class B>
struct InvokeArgs<HRESULT (STDMETHODCALLTYPE Interface::*)(A, B)> {
  using First = A;
  using Second = B;
};
}  // namespace detail

// Makes a handler of the interface from a lambda taking Invoke's two arguments; the caller
// owns the one reference.
template <class Interface, class Fn>
Com<Interface> make_handler(const IID& iid, Fn fn) {
  using Args = detail::InvokeArgs<decltype(&Interface::Invoke)>;
  using A = typename Args::First;
  using B = typename Args::Second;
  return Com<Interface>(new Handler<Interface, A, B>(iid, std::function<HRESULT(A, B)>(std::move(fn))));
}

// UTF-8 <-> UTF-16, as the platform converts them.
inline std::wstring wide(std::string_view utf8) { return wide_from_utf8(utf8); }
inline std::string narrow(std::wstring_view utf16) { return utf8_from_wide(utf16); }
// Takes a string the callee allocated with CoTaskMemAlloc, frees it, returns it as UTF-8.
std::string take_co_string(LPWSTR text);
// A copy allocated with CoTaskMemAlloc, as getters of COM interfaces hand out.
LPWSTR co_string(std::wstring_view text);

}  // namespace velmora::host::win
