# The run token comes from OpenSSL's random generator; the link speaks through lib/net.
target_link_libraries(${HALVIK_TARGET} PUBLIC OpenSSL::Crypto halvik_net)
