// A connection coroutine's wait for its next request, held by the code that
// reads that request: the read's completion serves the request itself and
// resumes the coroutine only for what it cannot do alone (a wait, or the
// close). The only code that knows the handler type Asio makes for the
// coroutine's wait. Private to the server.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vantorel::httpd {

class RequestWait {
 public:
  // What as_tuple(use_awaitable) makes for a read's signature. Held as it
  // is, an idle connection's wait needs no type-erased wrapper of its own
  // allocation.
  using Handler = boost::asio::detail::as_tuple_handler<boost::asio::detail::awaitable_handler<
      boost::asio::any_io_executor, std::tuple<boost::system::error_code, std::size_t>>>;

  explicit RequestWait(Handler&& handler) : handler_(std::move(handler)) {}
  RequestWait(RequestWait&&) = default;
  RequestWait& operator=(RequestWait&&) = default;

  // Resumes the coroutine now: with an error, which ends the connection, or
  // with what the request that the read's completion began needs next.
  void resume(boost::system::error_code error, std::size_t next) && { std::move(handler_)(error, next); }
  // Resumes it with an error from the event loop, once the caller has
  // returned.
  template <typename Executor>
  void resumeLater(const Executor& executor, boost::system::error_code error) && {
    boost::asio::post(executor, boost::asio::append(std::move(handler_), error, std::size_t{0}));
  }

  // For the calling coroutine to co_await: suspends it and hands its wait
  // to hold(RequestWait&&), which keeps it until the next request has been
  // served or needs the coroutine. Its first element is the error the wait
  // was resumed with.
  template <typename Hold>
  static auto await(Hold hold) {
    constexpr auto useTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    return boost::asio::async_initiate<decltype(useTuple), void(boost::system::error_code, std::size_t)>(
        [hold](auto handler) {
          static_assert(std::is_same_v<decltype(handler), Handler>, "the coroutine's read handler changed");
          hold(RequestWait(std::move(handler)));
        },
        useTuple);
  }

 private:
  Handler handler_;
};

}  // namespace vantorel::httpd
