// A smart pointer that holds one reference on a framework object.
//
//   ACFPtr<IACFString> text;
//   factory->CreateInstance(ACFCompID_ACFString, nullptr, IID_IACFString, text.outVoidArg());
//   text->SetText(kACFStringEncoding_UTF8, "Tamsel", 6);
//
// Using an empty pointer through -> or * throws ACF_E_POINTER (an ACFRESULT), which the operation
// the editor called turns into its result.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "ACF/ACFTypes.h"

template <typename T>
class ACFPtr {
 public:
  ACFPtr() noexcept = default;
  ACFPtr(std::nullptr_t) noexcept {}
  // Takes a reference on `object` (if any).
  ACFPtr(T* object) noexcept : _object(object) { AddRefIfAny(_object); }
  ACFPtr(const ACFPtr& other) noexcept : ACFPtr(other._object) {}
  ACFPtr(ACFPtr&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
  template <typename U>
    requires std::is_convertible_v<U*, T*>
  ACFPtr(const ACFPtr<U>& other) noexcept : ACFPtr(static_cast<T*>(other.get())) {}
  ~ACFPtr() { reset(); }

  // Takes a reference on `object` before the old one is let go, so assigning an object to the
  // pointer that already holds it is safe.
  ACFPtr& operator=(T* object) noexcept {
    AddRefIfAny(object);
    ReleaseIfAny(std::exchange(_object, object));
    return *this;
  }
  ACFPtr& operator=(const ACFPtr& other) noexcept { return *this = other._object; }
  ACFPtr& operator=(ACFPtr&& other) noexcept {
    if (this != &other) ReleaseIfAny(std::exchange(_object, std::exchange(other._object, nullptr)));
    return *this;
  }
  ACFPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  // Wraps a reference the caller already owns (a freshly made object, an out pointer's reference).
  static ACFPtr adopt(T* object) noexcept {
    ACFPtr ptr;
    ptr._object = object;
    return ptr;
  }

  bool isNull() const noexcept { return _object == nullptr; }
  // The raw pointer, null allowed; no reference is taken.
  T* get() const noexcept { return _object; }

  T* operator->() const {
    if (_object == nullptr) throw ACF_E_POINTER;
    return _object;
  }
  T& operator*() const { return *operator->(); }

  // For an operation that fills an out pointer: lets go of the current object first and receives
  // the new reference directly.
  T** outArg() noexcept {
    reset();
    return &_object;
  }
  // The same for operations that take `void**` (QueryInterface, CreateInstance).
  void** outVoidArg() noexcept { return reinterpret_cast<void**>(outArg()); }

  void reset() noexcept { ReleaseIfAny(std::exchange(_object, nullptr)); }
  // Hands the held reference to the caller and leaves the pointer empty.
  [[nodiscard]] T* detach() noexcept { return std::exchange(_object, nullptr); }

  friend bool operator==(const ACFPtr& a, const ACFPtr& b) noexcept { return a._object == b._object; }
  friend bool operator==(const ACFPtr& a, const T* b) noexcept { return a._object == b; }
  friend bool operator==(const ACFPtr& a, std::nullptr_t) noexcept { return a._object == nullptr; }

 private:
  static void AddRefIfAny(T* object) noexcept {
    if (object != nullptr) object->AddRef();
  }
  static void ReleaseIfAny(T* object) noexcept {
    if (object != nullptr) object->Release();
  }

  T* _object = nullptr;
};
