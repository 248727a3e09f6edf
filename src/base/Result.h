#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {

// Why an operation failed: a finished sentence for people, and the system's code when it gave one.
class Error {
public:
    explicit Error(std::string description, std::error_code code = {})
        : m_description(std::move(description)), m_code(code) {}

    // "<doing>: <the system's words for the error>.", e.g. "Could not read /a/b: Permission denied."
    static Error fromErrno(int number, std::string_view doing) {
        std::error_code code(number, std::generic_category());
        return Error(std::string(doing) + ": " + code.message() + ".", code);
    }

    const std::string& description() const { return m_description; }
    std::error_code code() const { return m_code; }

private:
    std::string m_description;
    std::error_code m_code;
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

} // namespace quorvel
