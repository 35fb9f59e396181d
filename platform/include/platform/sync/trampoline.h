#pragma once
// Callbacks across a C interface's `void*` user value. The registration names a member function;
// the helper makes both the plain function and the user value from it, and the function casts the
// value back to the class that member belongs to. So a registration and its cast back can never name
// two different types (an object of a class with several bases registered through one base and read
// back as another).
//
//     auto cb = platform::trampoline<&VideoDevice::dispatchData, CameraDataCallBack>(this);
//     camera->setDataCallBack(cb.fn, cb.user);
//
// `Fn` is the interface's function pointer type; its one `void*` parameter carries the object. The
// member takes the other parameters in order, or none. A null user value calls nothing (a non-void
// result is then value-initialised); a member's result is dropped where `Fn` returns void.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform {

template <class Fn>
struct Trampoline {
    Fn fn;
    void* user;
};

namespace detail {

template <class M>
struct MemberOf;
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...)> {
    using Class = C;
};
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...) noexcept> {
    using Class = C;
};

template <class... A>
constexpr std::size_t userIndex() {
    constexpr bool isUser[] = {std::is_same_v<A, void*>..., false};
    std::size_t count = 0, at = 0;
    for (std::size_t i = 0; i < sizeof...(A); ++i)
        if (isUser[i]) {
            ++count;
            at = i;
        }
    return count == 1 ? at : sizeof...(A);
}

template <auto Method, class Fn>
struct Thunk;

template <auto Method, class R, class... A>
struct Thunk<Method, R (*)(A...)> {
    using C = typename MemberOf<decltype(Method)>::Class;
    static constexpr std::size_t kUser = userIndex<A...>();
    static_assert(kUser < sizeof...(A), "the callback type needs exactly one void* parameter");

    template <std::size_t I>
    static constexpr std::size_t skipUser = I < kUser ? I : I + 1;

    template <std::size_t... I>
    static R forward(std::tuple<A...>& args, std::index_sequence<I...>) {
        C* self = static_cast<C*>(std::get<kUser>(args));
        if (!self) return R();
        auto invoke = [&]() -> decltype(auto) {
            if constexpr (std::is_invocable_v<decltype(Method), C*,
                                              std::tuple_element_t<skipUser<I>, std::tuple<A...>>...>)
                return (self->*Method)(std::get<skipUser<I>>(args)...);
            else
                return (self->*Method)();
        };
        if constexpr (std::is_void_v<R>)
            invoke();
        else
            return invoke();
    }

    static R call(A... a) {
        std::tuple<A...> args(a...);
        return forward(args, std::make_index_sequence<sizeof...(A) - 1>{});
    }
};

}  // namespace detail

// The plain function and the user value for `obj`, converted to the member's class here and only here.
template <auto Method, class Fn, class Obj>
Trampoline<Fn> trampoline(Obj* obj) {
    using C = typename detail::MemberOf<decltype(Method)>::Class;
    C* typed = obj;
    return {&detail::Thunk<Method, Fn>::call, static_cast<void*>(typed)};
}

// The function alone, for interfaces that take the user value at another time (it must come from
// trampoline() or userOf() for the same member).
template <auto Method, class Fn>
constexpr Fn trampolineFn() {
    return &detail::Thunk<Method, Fn>::call;
}

// The user value of `obj` for callbacks made by trampolineFn<Method, Fn>.
template <auto Method, class Obj>
void* userOf(Obj* obj) {
    typename detail::MemberOf<decltype(Method)>::Class* typed = obj;
    return static_cast<void*>(typed);
}

}  // namespace platform
