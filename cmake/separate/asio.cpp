// Asio's non-template parts (scheduler, reactor, error categories, ...),
// compiled once for the whole build (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
