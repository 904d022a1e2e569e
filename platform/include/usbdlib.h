/*
 * usbdlib.h - the USBD helper library: descriptor parsing, building the
 * select-configuration request, and the URB-building macros.
 *
 * USBD_CreateConfigurationRequestEx allocates the URB from non-paged pool;
 * the caller frees it with ExFreePool / ExFreePoolWithTag.
 *
 * Every parser here stays inside the configuration descriptor's wTotalLength
 * (or the TotalLength given): a descriptor whose bLength is 0, shorter than
 * its record, or running past the end ends the walk instead of being read.
 */
#pragma once

#include "usb.h"

typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface; /* filled by the library */
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

/* Size of a select-configuration URB for the given numbers of interfaces and
 * pipes (each interface contributes at least one pipe slot here). */
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                  \
    (sizeof(struct _URB_SELECT_CONFIGURATION) +                                             \
     (((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION)) +                         \
     (((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION)))

#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    (sizeof(struct _URB_SELECT_INTERFACE) + (((totalPipes)-1) * sizeof(USBD_PIPE_INFORMATION)))

/* Size of one USBD_INTERFACE_INFORMATION with numEndpoints pipe records. */
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) - sizeof(USBD_PIPE_INFORMATION))

#define GET_ISO_URB_SIZE(n) (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n))

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                  \
    {                                                                                                      \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                               \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                        \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                       \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                 \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                   \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                         \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                               \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                \
    }

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                            \
    {                                                                                                          \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                      \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                            \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                  \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                  \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                          \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                          \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                   \
    }

#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link) \
    {                                                                                    \
        (urb)->UrbHeader.Function = (op);                                                \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);        \
        (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);         \
        (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);       \
        (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);             \
        (urb)->UrbControlGetStatusRequest.Index = (index);                               \
        (urb)->UrbControlGetStatusRequest.UrbLink = (link);                              \
    }

#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)             \
    {                                                                              \
        (urb)->UrbHeader.Function = (op);                                          \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);     \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);       \
        (urb)->UrbControlFeatureRequest.Index = (index);                           \
        (urb)->UrbControlFeatureRequest.UrbLink = (link);                          \
    }

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)        \
    {                                                                                   \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                  \
        (urb)->UrbHeader.Length = (USHORT)(length);                                     \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    }

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
    {                                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                          \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                         \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                          \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                            \
        (urb)->UrbSelectInterface.Interface.Length =                                                        \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));            \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                              \
    }

#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)          \
    {                                                                                                 \
        (urb)->UrbHeader.Function = (cmd);                                                            \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                   \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);            \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                  \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                        \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                 \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                      \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                          \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                          \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                          \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                         \
    }

#ifdef __cplusplus
extern "C" {
#endif

/* Walks the descriptors of DescriptorBuffer[0 .. TotalLength) from
 * StartPosition and returns the first whose bDescriptorType is DescriptorType
 * (-1: any), or NULL. */
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

/* Returns the first interface descriptor at or after StartPosition that
 * matches every criterion that is not -1, or NULL. */
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

/* Older form: interface number and alternate setting only. */
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting);

/* Builds a select-configuration URB for the interfaces of InterfaceList
 * (terminated by an entry whose InterfaceDescriptor is NULL) and points each
 * entry's Interface at its USBD_INTERFACE_INFORMATION inside the URB.
 * Returns NULL when the list is unusable or memory is short. */
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

/* Length of an interface descriptor with everything that belongs to it (its
 * endpoints and class-specific descriptors) up to the next interface
 * descriptor or BufferEnd. */
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

#ifdef __cplusplus
}
#endif
