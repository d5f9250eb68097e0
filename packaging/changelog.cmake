# Reads packaging/changelog, the one changelog of the project, kept in
# Debian's format: entries newest first, each a line "prep-db-bin (VERSION)
# DIST; urgency=...", items "  * text" continued by deeper indented lines,
# and a closing line " -- NAME <EMAIL>  Day, DD Mon YYYY HH:MM:SS +ZZZZ".
#
# read_changelog(<file>) sets, in the caller's scope:
#   changelog_version  the newest entry's version
#   changelog_epoch    the newest entry's time, in seconds since 1970 (UTC)
#   changelog_rpm      the whole changelog in the form of an RPM's %changelog section
#                      it: "* Day Mon DD YYYY NAME <EMAIL> - VERSION-RELEASE",
#                      then the items as "- text"; RELEASE is rpm_release,
#                      1 unless the caller set it.

set(changelog_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# Seconds since 1970 of a date and time in UTC, by the days from the civil
# calendar: years counted from March, so that a leap day ends its year.
function(changelog_seconds out year month day hour minute second)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
    "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  math(EXPR seconds "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

function(read_changelog file)
  if(NOT DEFINED rpm_release)
    set(rpm_release 1)
  endif()
  set(date_pattern "^([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([+-][0-9][0-9][0-9][0-9])$")
  file(STRINGS ${file} lines)
  set(rpm "")
  set(items "")
  unset(version)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
      set(version ${CMAKE_MATCH_1})
      if(NOT DEFINED newest_version)
        set(newest_version ${version})
      endif()
    elseif(line MATCHES "^  \\* (.*)")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    +(.*)")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.*>)  (.*)$")
      set(who ${CMAKE_MATCH_1})
      if(NOT CMAKE_MATCH_2 MATCHES "${date_pattern}")
        message(FATAL_ERROR "${file}: not a date as RFC 5322 writes it: ${CMAKE_MATCH_2}")
      endif()
      set(weekday ${CMAKE_MATCH_1})
      set(day ${CMAKE_MATCH_2})
      set(month_name ${CMAKE_MATCH_3})
      set(year ${CMAKE_MATCH_4})
      if(NOT DEFINED newest_epoch)
        list(FIND changelog_months ${month_name} month)
        math(EXPR month "${month} + 1")
        changelog_seconds(newest_epoch ${year} ${month} ${day}
          ${CMAKE_MATCH_5} ${CMAKE_MATCH_6} ${CMAKE_MATCH_7})
        # The zone's offset from UTC (+HHMM), taken off to give UTC.
        string(REGEX MATCH "^([+-])([0-9][0-9])([0-9][0-9])$" zone ${CMAKE_MATCH_8})
        math(EXPR newest_epoch
          "${newest_epoch} - (${CMAKE_MATCH_1}1) * (${CMAKE_MATCH_2} * 3600 + ${CMAKE_MATCH_3} * 60)")
      endif()
      string(LENGTH "${day}" day_digits)
      if(day_digits EQUAL 1)
        set(day 0${day})
      endif()
      string(APPEND rpm "* ${weekday} ${month_name} ${day} ${year} ${who} - ${version}-${rpm_release}\n"
        "${items}\n")
      set(items "")
    elseif(NOT line MATCHES "^ *$")
      message(FATAL_ERROR "${file}: a line that a changelog entry cannot have: ${line}")
    endif()
  endforeach()
  if(NOT DEFINED newest_epoch)
    message(FATAL_ERROR "${file}: no complete entry")
  endif()
  string(STRIP "${rpm}" rpm)
  set(changelog_version ${newest_version} PARENT_SCOPE)
  set(changelog_epoch ${newest_epoch} PARENT_SCOPE)
  set(changelog_rpm "${rpm}\n" PARENT_SCOPE)
endfunction()
