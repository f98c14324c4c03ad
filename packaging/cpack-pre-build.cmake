# Run by CPack between the install into its staging tree and the packing:
# every directory there is 0755, whatever the umask of the build (CPack makes
# some of them itself, outside the install's default directory permissions).
execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -type d -exec chmod 0755 {} +
                COMMAND_ERROR_IS_FATAL ANY)
