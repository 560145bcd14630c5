#include "common/simple-xml-parser.hpp"

template <class CharT>
simple_xml_t<CharT>::simple_xml_t() : table_(new table_t(static_cast<CharT>(255))) {}

template class simple_xml_t<char>;

void common::xml_doc2_t::parse(xml_doc2_t&, simple_xml_t<char>&) {}
