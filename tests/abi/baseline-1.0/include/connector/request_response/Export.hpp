// CONNECTOR_REQUEST_RESPONSE_EXPORT marks what libqxconnectorrequestresponse exports.
// The library is built with hidden visibility; only what carries this macro is
// part of its binary interface.
#pragma once

#if defined(_WIN32)
#if defined(QXCONNECTORREQUESTRESPONSE_BUILDING)
#define CONNECTOR_REQUEST_RESPONSE_EXPORT __declspec(dllexport)
#else
#define CONNECTOR_REQUEST_RESPONSE_EXPORT __declspec(dllimport)
#endif
#else
#define CONNECTOR_REQUEST_RESPONSE_EXPORT __attribute__((visibility("default")))
#endif
