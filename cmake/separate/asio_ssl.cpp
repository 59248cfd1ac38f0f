// Asio's TLS parts, compiled once for the whole build.
#include <boost/asio/ssl/impl/src.hpp>
