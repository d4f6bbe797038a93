#pragma once
/// A text input archive for records that arrive from the network.
///
/// Boost's own text reader sizes a string from the length written in front of
/// it before reading a single character, so a short message can claim a
/// gigabyte. This reader reads the same bytes but refuses any string or
/// collection count longer than the input that is left, which bounds what one
/// message can make us allocate by the message's own size.

#include <cstddef>
#include <istream>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>

namespace kel {

class Text_iarchive : public boost::archive::text_iarchive_impl<Text_iarchive> {
public:
    /// `input_size` is the number of characters of `is` that belong to the
    /// archive; reading starts at the current position. The header is read
    /// and checked (library versions 9 and later are accepted).
    Text_iarchive(std::istream& is, std::size_t input_size, unsigned flags = 0);
    ~Text_iarchive() override {}

    /// Characters of the input not read yet.
    std::size_t remaining();

    /// A binary object's base64 text, white space skipped wherever it falls
    /// (Boost's own reader drops the rest of the line after the object).
    void load_binary(void* address, std::size_t count);

protected:
    friend class boost::archive::detail::interface_iarchive<Text_iarchive>;
    friend class boost::archive::basic_text_iarchive<Text_iarchive>;
    friend class boost::archive::load_access;

    using boost::archive::text_iarchive_impl<Text_iarchive>::load;
    void load(std::string& s);
    void load(boost::serialization::collection_size_type& count);

private:
    std::streamoff start_;
    std::size_t input_size_;
};

}  // namespace kel

BOOST_SERIALIZATION_REGISTER_ARCHIVE(kel::Text_iarchive)

#include "kel/xml_iarchive.hpp"

/// Explicit instantiation of a member `serialize` for every archive type a
/// record travels in; used by the .cpp files that define the templates.
#define GLIMRA_INSTANTIATE_SERIALIZE(Class)                                             \
    template void Class::serialize(boost::archive::text_iarchive&, unsigned);         \
    template void Class::serialize(kel::Text_iarchive&, unsigned);                     \
    template void Class::serialize(boost::archive::text_oarchive&, unsigned);         \
    template void Class::serialize(boost::archive::xml_iarchive&, unsigned);          \
    template void Class::serialize(kel::Xml_iarchive&, unsigned);                      \
    template void Class::serialize(boost::archive::xml_oarchive&, unsigned);
