#pragma once
/// Status record of desktop and peer replies.

#include <string>

#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>

namespace net {

/// Wire layout (class version 0): the bool, then the message.
class Error_code {
public:
    Error_code() = default;
    Error_code(bool error, std::string message) : error(error), message(std::move(message)) {}

    static Error_code failure(std::string message) { return {true, std::move(message)}; }
    static Error_code success(std::string message) { return {false, std::move(message)}; }

    bool operator==(const Error_code& o) const { return error == o.error && message == o.message; }

    template <class Archive>
    void serialize(Archive& ar, unsigned /*version*/) {
        ar & boost::serialization::make_nvp("error", error);
        ar & boost::serialization::make_nvp("message", message);
    }

    bool error = false;
    std::string message;
};

}  // namespace net

BOOST_CLASS_VERSION(net::Error_code, 0)
