#pragma once
// The one way into Boost.Asio and Boost.Beast: Asio 1.74 uses std::exchange without including <utility>.
#include <utility>

// Beast speaks std::string_view, as the rest of the code does.
#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_BEAST_USE_STD_STRING_VIEW
#endif

#include <boost/asio.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
