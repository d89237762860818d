// Ownership of GLib objects and type-checked signal connections.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace shell::gtk {

// Owns one reference of a GObject.
template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    static GRef adopt(T* object) { return GRef(object); }
    // Adds a reference of its own.
    static GRef retain(T* object) {
        if (object) g_object_ref(object);
        return GRef(object);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~GRef() { reset(); }

    void reset() {
        if (object_) g_object_unref(std::exchange(object_, nullptr));
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit GRef(T* object) : object_(object) {}
    T* object_ = nullptr;
};

// Owns a boxed or plain GLib value released by `Free` (g_free, g_bytes_unref, …).
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* value) const { Free(value); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

namespace detail {
template <class Signature>
struct Trampoline;

template <class R, class... Args>
struct Trampoline<R(Args...)> {
    template <class F>
    static R call(Args... args, gpointer data) {
        return (*static_cast<F*>(data))(args...);
    }
    template <class F>
    static void destroy(gpointer data, GClosure*) {
        delete static_cast<F*>(data);
    }
};
}  // namespace detail

// Connects `callback` to `signal` of `instance`. Signature is the signal's
// handler type without its trailing user-data argument, e.g.
// connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(…).
template <class Signature, class Instance, class F>
gulong connect(Instance* instance, const char* signal, F callback) {
    using Callable = std::decay_t<F>;
    using T = detail::Trampoline<Signature>;
    return g_signal_connect_data(instance, signal,
                                 reinterpret_cast<GCallback>(&T::template call<Callable>),
                                 new Callable(std::move(callback)), &T::template destroy<Callable>,
                                 GConnectFlags{});
}

// A closure that calls `callback`, typed like connect's (for accelerators).
template <class Signature, class F>
GClosure* closure(F callback) {
    using Callable = std::decay_t<F>;
    using T = detail::Trampoline<Signature>;
    return g_cclosure_new(reinterpret_cast<GCallback>(&T::template call<Callable>), new Callable(std::move(callback)),
                          &T::template destroy<Callable>);
}

// Runs `task` on the main loop's thread: at once when called there, otherwise
// as soon as the loop gets to it.
void on_main(std::function<void()> task);

}  // namespace shell::gtk
