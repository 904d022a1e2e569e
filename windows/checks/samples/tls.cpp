/* A driver that declares a TLS directory (the linker fills the image's TLS
 * entry from _tls_used). */
extern "C" const unsigned long long _tls_used[5] = {0, 0, 0, 0, 0};

extern "C" long DriverEntry(void *DriverObject, void *RegistryPath)
{
    return (long)_tls_used[0];
}
