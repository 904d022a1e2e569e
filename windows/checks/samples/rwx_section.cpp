/* A driver with a section that is writable and executable. */
asm(".section .rwx,\"dwx\"\n"
    ".long 0\n"
    ".text\n");

extern "C" long DriverEntry(void *DriverObject, void *RegistryPath)
{
    return 0;
}
