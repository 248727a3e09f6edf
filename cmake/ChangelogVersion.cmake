# The newest release that CHANGELOG.md names: the version of its first "## X.Y.Z" heading (headings
# without a version, such as one for unreleased changes, are passed over). Stops the configuration when
# there is none, since a bundle without its version would be installed over a newer one.
function(quorvel_changelog_version changelog out)
  file(STRINGS ${changelog} headings REGEX "^## +[0-9]+\\.[0-9]+\\.[0-9]+")
  list(LENGTH headings count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${changelog} names no release (a heading \"## X.Y.Z\")")
  endif()
  list(GET headings 0 newest)
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${newest}")
  set(${out} ${version} PARENT_SCOPE)
endfunction()
