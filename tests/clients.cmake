# Real clients against a running tovls-serve (label "clients"): headless Chromium through
# playwright-core (also as a phone), ffmpeg/ffprobe, mpv with a playlist, wget, curl, a Python
# program reading JSON pages, unzip, bsdtar and Python's zipfile reading folders as archives,
# UPnP control points walking the media server (GUPnP's with GUPnP-AV's parser among them), VLC
# finding the media server on a network of two namespaces and playing from it, and Chromium
# loading SubRip files as WebVTT tracks. Each test starts its own server on a free port over a
# fixture folder it makes, and stops it. scripts/clients-deps.sh installs the tools; a test
# whose tool is missing is skipped (exit 77), and fails instead when CI=true.
if(NOT TARGET tovls-serve)
  return()
endif()

set(TOVLS_CLIENTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/clients)

# name, seconds allowed, interpreter, its Debian package, script
function(tovls_client_test name timeout interp pkg script)
  add_test(NAME clients_${name}
    COMMAND sh ${TOVLS_CLIENTS_DIR}/run.sh ${interp} ${pkg} ${TOVLS_CLIENTS_DIR}/${script}
            $<TARGET_FILE:tovls-serve> ${CMAKE_BINARY_DIR})
  set_tests_properties(clients_${name} PROPERTIES
    LABELS "clients" TIMEOUT ${timeout} SKIP_RETURN_CODE 77
    WORKING_DIRECTORY ${TOVLS_CLIENTS_DIR})
endfunction()

tovls_client_test(browser_listing 180 node nodejs browser_listing.mjs)
tovls_client_test(browser_video 180 node nodejs browser_video.mjs)
tovls_client_test(browser_phone 180 node nodejs browser_phone.mjs)
tovls_client_test(browser_page 240 node nodejs browser_page.mjs)
tovls_client_test(ffmpeg_player 180 python3 python3 ffmpeg_player.py)
tovls_client_test(wget_mirror 180 python3 python3 wget_mirror.py)
tovls_client_test(curl_ranges 120 python3 python3 curl_ranges.py)
tovls_client_test(mpv_playlist 180 python3 python3 mpv_playlist.py)
tovls_client_test(dates_keys 180 python3 python3 dates_keys.py)
tovls_client_test(json_paging 180 python3 python3 json_paging.py)
tovls_client_test(browser_cors 180 node nodejs browser_cors.mjs)
tovls_client_test(browser_key 180 node nodejs browser_key.mjs)
tovls_client_test(lan_ipv6 180 python3 python3 lan_ipv6.py)
tovls_client_test(curl_names 120 python3 python3 curl_names.py)
tovls_client_test(mpv_names 180 python3 python3 mpv_names.py)
tovls_client_test(browser_names 180 node nodejs browser_names.mjs)
tovls_client_test(zip_archive 180 python3 python3 zip_archive.py)
tovls_client_test(browser_zip 180 node nodejs browser_zip.mjs)
# Archives past 4 GiB and 65,535 entries: about 25 and 17 s in an optimized build, under a
# minute with the sanitizers; also labelled "large" to run them alone (ctest -L large).
tovls_client_test(zip_big 120 python3 python3 zip_big.py)
tovls_client_test(zip_many 120 python3 python3 zip_many.py)
tovls_client_test(browser_sandbox 180 node nodejs browser_sandbox.mjs)
tovls_client_test(browser_xml 180 node nodejs browser_xml.mjs)
tovls_client_test(browser_viewers 180 node nodejs browser_viewers.mjs)
tovls_client_test(browser_grid 180 node nodejs browser_grid.mjs)
tovls_client_test(browser_player 180 node nodejs browser_player.mjs)
tovls_client_test(browser_controls 180 node nodejs browser_controls.mjs)
tovls_client_test(browser_subtitles 180 node nodejs browser_subtitles.mjs)
tovls_client_test(upnp_browse 180 node nodejs upnp_browse.mjs)
tovls_client_test(upnp_peer 180 node nodejs upnp_peer.mjs)
tovls_client_test(upnp_vendor 180 python3 python3 upnp_vendor.py)
tovls_client_test(upnp_search 180 node nodejs upnp_search.mjs)
tovls_client_test(vlc_upnp 180 python3 python3 vlc_upnp.py)
tovls_client_test(gupnp_walk 180 python3 python3 gupnp_walk.py)
set_tests_properties(clients_zip_big clients_zip_many PROPERTIES LABELS "clients;large")
