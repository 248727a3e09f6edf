#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {

// Why an operation failed: what kind of failure it is, a finished sentence for people, and the
// system's code when it gave one. Every component reports its failures across its interface this way;
// one mapping turns them into the API's answers.
class Error {
public:
    // What went wrong, as the caller needs to know it to decide what to do.
    enum class Kind {
        badInput,    // what the caller asked for cannot be done as asked
        notFound,    // what the caller named does not exist
        refused,     // a permission, a setting or a limit says no
        unavailable, // something needed is absent or not running; it may work later
        storage,     // reading or writing stored data failed
    };

    Error(Kind kind, std::string description, std::error_code code = {})
        : m_kind(kind), m_description(std::move(description)), m_code(code) {}
    // The kind follows from the system's code: unavailable without one.
    explicit Error(std::string description, std::error_code code = {})
        : Error(kindOf(code), std::move(description), code) {}

    // "<doing>: <the system's words for the error>.", e.g. "Could not read /a/b: Permission denied."
    static Error fromErrno(int number, std::string_view doing) {
        std::error_code code(number, std::generic_category());
        return Error(std::string(doing) + ": " + code.message() + ".", code);
    }

    static Error badInput(std::string description) { return Error(Kind::badInput, std::move(description)); }
    static Error notFound(std::string description) { return Error(Kind::notFound, std::move(description)); }
    static Error refused(std::string description) { return Error(Kind::refused, std::move(description)); }
    static Error unavailable(std::string description) {
        return Error(Kind::unavailable, std::move(description));
    }
    static Error storage(std::string description) { return Error(Kind::storage, std::move(description)); }

    // A stable name of this particular case, for callers that answer it in their own words (the API
    // uses it as its error code, such as "full_disk_access_required").
    Error& named(std::string reason) & {
        m_reason = std::move(reason);
        return *this;
    }
    Error&& named(std::string reason) && { return std::move(named(std::move(reason))); }
    // After how many seconds trying again may succeed.
    Error& retryingAfter(int64_t seconds) & {
        m_retryAfter = seconds;
        return *this;
    }
    Error&& retryingAfter(int64_t seconds) && { return std::move(retryingAfter(seconds)); }

    Kind kind() const { return m_kind; }
    const std::string& description() const { return m_description; }
    std::error_code code() const { return m_code; }
    const std::string& reason() const { return m_reason; }
    const std::optional<int64_t>& retryAfter() const { return m_retryAfter; }

    static Kind kindOf(std::error_code code) {
        if (!code)
            return Kind::unavailable;
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
            return Kind::notFound;
        if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
            return Kind::refused;
        if (code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory ||
            code == std::errc::too_many_files_open || code == std::errc::timed_out ||
            code == std::errc::interrupted)
            return Kind::unavailable;
        return Kind::storage;
    }

private:
    Kind m_kind;
    std::string m_description;
    std::error_code m_code;
    std::string m_reason;
    std::optional<int64_t> m_retryAfter;
};

// The value of an operation that can fail, or the error that stopped it.
template <class T> class [[nodiscard]] Result {
public:
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
        : m_state(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only on success; anything else is a programming error.
    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only on failure.
    const Error& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, Error> m_state;
};

// An operation without a value: success, or the error that stopped it.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    // Only on failure.
    const Error& error() const { return m_error.value(); }

private:
    std::optional<Error> m_error;
};

namespace detail {
template <class T> T takeValue(Result<T>&& result) {
    return std::move(result).value();
}
inline void takeValue(Result<void>&&) {}
} // namespace detail

} // namespace quorvel

// The value of `expression`, a Result, or a return of its error from the enclosing function, whose own
// Result takes the Error. Written as a statement expression (GCC and Clang) so that it can stand inside
// an expression: `auto rows = TRY(db.rows(sql));`, `TRY(file.write(bytes));`.
#define TRY(expression)                                                                                      \
    ({                                                                                                       \
        auto quorvelTried = (expression);                                                                    \
        if (!quorvelTried)                                                                                   \
            return quorvelTried.error();                                                                     \
        ::quorvel::detail::takeValue(std::move(quorvelTried));                                               \
    })
