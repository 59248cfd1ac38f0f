# The runner decodes console output in the code page of the user's locale:
# the tests run as a Korean user.
set(HALVIK_TEST_ENVIRONMENT "LC_ALL=ko_KR.UTF-8")
