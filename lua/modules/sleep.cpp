#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "lua/binding/native_errors.hpp"
#include "lua/binding/registry.hpp"
#include "lua/containment/userdata_owners.hpp"
#include "lua/modules/future.hpp"

namespace kv::lua::morva {

namespace {

using timer_ptr_t = std::shared_ptr<boost::asio::steady_timer>;

// Seconds as nanoseconds, saturated at the 64-bit limits; NaN counts as 0.
std::chrono::nanoseconds to_duration(lua_Number seconds)
{
    const long double ns = static_cast<long double>(seconds) * 1e9L;
    if (std::isnan(ns))
        return std::chrono::nanoseconds(0);
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (ns >= static_cast<long double>(max))
        return std::chrono::nanoseconds(max);
    if (ns <= static_cast<long double>(min))
        return std::chrono::nanoseconds(min);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

int sleep_continuation(lua_State* L, int, lua_KContext id)
{
    kv::lua::coroutine_t::take_answer(L, id);
    return 0;
}

} // namespace

void push_steady_timer_metatable(lua_State* L)
{
    kv::lua::push_holder_metatable<timer_ptr_t>(L, registry_key::steady_timer_ptr_metatable);
}

int sleep(lua_State* L)
{
    const lua_Number seconds = luaL_checknumber(L, 1);
    const auto wait = kv::lua::coroutine_t::begin_wait(L);
    kv::lua::coroutine_t* co = wait.co;
    auto& io = *kv::lua::host_pointer<boost::asio::io_context>(L, registry_key::io_service);
    auto& held = kv::lua::push_holder<timer_ptr_t>(L, registry_key::steady_timer_ptr_metatable);
    guarded(L, [&] {
        held = std::make_shared<boost::asio::steady_timer>(io);
        return 0;
    });
    const timer_ptr_t timer = held;
    // The wait keeps the timer's userdata, and with it the timer, until it
    // ends: its completion never needs the state.
    kv::lua::coroutine_t::anchor_for_wait(L, wait);
    guarded(L, [&] {
        timer->expires_after(to_duration(seconds));
        // A wait the daemon ends cancels the timer and disarms this first;
        // any other failure is the sleep's error, never the event loop's.
        timer->async_wait(co->wrap([wait](const boost::system::error_code& ec) {
            if (!ec) {
                wait.answer(nullptr);
                return;
            }
            wait.answer([text = "Sleep timer: " + ec.message()](lua_State* T) {
                lua_pushlstring(T, text.data(), text.size());
                lua_error(T);
            });
        }));
        co->set_wait_canceller([weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
            if (const auto t = weak.lock())
                t->cancel();
        });
        return 0;
    });
    return kv::lua::coroutine_t::yield_wait(L, wait, sleep_continuation);
}

} // namespace kv::lua::morva
