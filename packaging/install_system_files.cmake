# Runs while installing (packaging/CMakeLists.txt passes the QUENMIRA_* layout): writes the files
# that name paths of the installed tree for the prefix being installed to, and installs them
# with the settings and the sysusers.d file.
#
# Under /usr (the package) they go where the system keeps its own: /etc/quenmira and systemd's
# unit and sysusers.d folders. Under any other prefix everything stays inside it:
# PREFIX/etc/quenmira, PREFIX/lib/systemd/system and PREFIX/lib/sysusers.d, which systemd also
# reads for /usr/local.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
if(prefix STREQUAL "/usr")
    set(sysconfdir /etc)
    set(unitdir "${QUENMIRA_SYSTEM_UNITDIR}")
    set(sysusersdir "${QUENMIRA_SYSTEM_SYSUSERSDIR}")
else()
    set(sysconfdir "${prefix}/etc")
    set(unitdir "${prefix}/lib/systemd/system")
    set(sysusersdir "${prefix}/lib/sysusers.d")
endif()

# A folder of the layout (relative to the prefix, unless configured absolute) as a full path.
function(quenmira_full out dir)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
quenmira_full(BINDIR "${QUENMIRA_BINDIR}")
quenmira_full(LIBDIR "${QUENMIRA_LIBDIR}")
quenmira_full(INCLUDEDIR "${QUENMIRA_INCLUDEDIR}")
quenmira_full(DOCDIR "${QUENMIRA_DOCDIR}")
set(SYSCONFDIR "${sysconfdir}")
set(PREFIX "${prefix}")
set(VERSION "${QUENMIRA_VERSION}")
# quenmira.pc names its folders after its prefix where they are inside it.
set(PC_LIBDIR "${LIBDIR}")
set(PC_INCLUDEDIR "${INCLUDEDIR}")
foreach(var PC_LIBDIR PC_INCLUDEDIR)
    string(FIND "${${var}}" "${prefix}/" at)
    if(at EQUAL 0)
        string(LENGTH "${prefix}" len)
        string(SUBSTRING "${${var}}" ${len} -1 rest)
        set(${var} "\${prefix}${rest}")
    endif()
endforeach()
# The sandbox every unit shares, one copy for the three.
file(READ "${QUENMIRA_SOURCE_DIR}/systemd/sandbox.conf" SANDBOX)
string(STRIP "${SANDBOX}" SANDBOX)
string(CONFIGURE "${SANDBOX}" SANDBOX @ONLY)

# Written apart for each destination: two installs at once (tests, cpack) never share a file.
string(MD5 stage_key "$ENV{DESTDIR}|${prefix}")
set(stage "${QUENMIRA_STAGE_DIR}/${stage_key}")
file(REMOVE_RECURSE "${stage}")
set(units datahubd.service quenmira.service quenmira-mqtt.service quenmira-web.service
          quenmira-modbus.service)
foreach(unit IN LISTS units)
    configure_file("${QUENMIRA_SOURCE_DIR}/systemd/${unit}.in" "${stage}/${unit}" @ONLY)
endforeach()
configure_file("${QUENMIRA_SOURCE_DIR}/quenmira.pc.in" "${stage}/quenmira.pc" @ONLY)

# Written now, so always installed: file(INSTALL) alone would take a file changed in the same
# second for up to date.
function(quenmira_install_written dest file)
    get_filename_component(name "${file}" NAME)
    file(REMOVE "$ENV{DESTDIR}${dest}/${name}")
    file(INSTALL DESTINATION "${dest}" TYPE FILE FILES "${file}")
endfunction()
foreach(unit IN LISTS units)
    quenmira_install_written("${unitdir}" "${stage}/${unit}")
endforeach()
quenmira_install_written("${LIBDIR}/pkgconfig" "${stage}/quenmira.pc")
file(REMOVE_RECURSE "${stage}")
file(INSTALL DESTINATION "${sysusersdir}" TYPE FILE
     FILES "${QUENMIRA_SOURCE_DIR}/sysusers.d/quenmira.conf")

# The settings: a package marks them as configuration files and dpkg keeps what was changed;
# an install onto a running system (no DESTDIR) keeps the files it finds.
foreach(conf quenmira.env mqtt.conf)
    set(dest "${sysconfdir}/quenmira")
    if("$ENV{DESTDIR}" STREQUAL "" AND EXISTS "${dest}/${conf}")
        message(STATUS "Keeping: ${dest}/${conf}")
        continue()
    endif()
    file(INSTALL DESTINATION "${dest}" TYPE FILE FILES "${QUENMIRA_SOURCE_DIR}/etc/${conf}")
endforeach()

# The folder of the user's EnOcean profile files, which the gateway reads on an installed
# system; under any other prefix the gateway would not look there, so it is not made.
if(prefix STREQUAL "/usr")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}/etc/quenmira/eep.d")
endif()
