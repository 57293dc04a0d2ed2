// The volume's 16-bit drive IOCTL entry (DOS function 440Dh and friends).
#include <cstring>

#include "nodes.h"

namespace telvorax {
namespace {

// Sets the client's carry flag when carry is true and clears it otherwise, then stores rc as a
// 16-bit error in the request and returns it.
int Done(ioreq* ir, Client_Reg_Struc* regs, int rc, bool carry) {
  if (carry) regs->Client_Flags |= CF_Mask;
  else regs->Client_Flags &= ~CF_Mask;
  return ir->ir_error = int16_t(rc);
}

// Hands the request to the device as a generic IOCTL that carries a pointer to the client
// registers and the client's CX. The device's 16-bit return replaces the low word of AX, and the
// high word is kept.
int PassToDevice(ioreq* ir, UdfVolume* v, Client_Reg_Struc* regs, uint8_t* data) {
  IOP* iop = CreateIop(v->Dcb, uint32_t(sizeof(IOP)));
  if (iop == nullptr) return ir->ir_error = ERR_NO_MEMORY;
  IOR& ior = iop->IOP_ior;
  ior.IOR_func = IOR_GEN_IOCTL;
  ior.IOR_flags = IORF_SYNC_COMMAND | 0x100;
  ior.IOR_vol_designtr = uint8_t(v->Drive);
  ior.IOR_ioctl_drive = uint8_t(v->Drive);
  ior.IOR_ioctl_function = uint16_t(regs->Client_EAX);
  ior.IOR_ioctl_control_param = reinterpret_cast<uintptr_t>(regs);
  ior.IOR_ioctl_client_params = regs->Client_ECX;
  ior.IOR_ioctl_buffer_ptr = data;
  IOS_SendCommand(&ior, v->Dcb);
  regs->Client_EAX = (regs->Client_EAX & 0xFFFF0000u) | ior.IOR_ioctl_return;
  // Statuses below IORS_ERROR_DESIGNTR count as success; other statuses are mapped to DOS error
  // codes.
  int rc = ior.IOR_status < IORS_ERROR_DESIGNTR ? 0 : IOSMapIORSToI21(ior.IOR_status);
  FreeIop(iop);
  return ir->ir_error = int16_t(rc);
}

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// The volume comes in ir_rh and the client registers in ir_aux2; if either is missing, the call is
// refused. The subfunction is taken from ir_flags.
int DriveIoctl16(ioreq* ir) {
  auto* v = static_cast<UdfVolume*>(ir->ir_rh);
  auto* regs = reinterpret_cast<Client_Reg_Struc*>(ir->ir_aux2);
  if (v == nullptr || regs == nullptr) return ir->ir_error = ERR_INVALID_FUNCTION;
  // Bit 0 of ir_options means a flat data pointer is already given; otherwise the client's DS:DX
  // is mapped to a flat address.
  uint8_t* data = (ir->ir_options & 1) ? static_cast<uint8_t*>(ir->ir_data)
                                        : Map_Flat(regs->Client_DS, uint16_t(regs->Client_EDX));
  uint8_t sub = ir->ir_flags;
  // Only the 0x0D family refuses a volume whose medium went away; all other subfunctions go ahead.
  if (sub == 0x0D && v->Gone) return ir->ir_error = ERR_VOLUME_GONE;
  // Every branch below runs under the volume mutex, which is released once at the end.
  _EnterMutex(v->Mutex, 0x15);
  int rc;
  if (sub == 0x00) {
    regs->Client_EDX = (regs->Client_EDX & 0xFFFF0000u) | 6;
    rc = Done(ir, regs, 0, false);
  } else if (sub == 0x08) {
    regs->Client_EAX &= 0xFFFF0000u;
    rc = Done(ir, regs, 0, false);
  } else if (sub == 0x0D) {
    uint8_t minor = uint8_t(regs->Client_ECX);
    switch (minor) {
      case 0x49:
        EjectVolume(v);
        rc = Done(ir, regs, 0, false);
        break;
      case 0x60: {
        // The 32-byte block is zeroed first, so any field not set below reads as zero.
        std::memset(data, 0, 32);
        data[0] = 0;                 // special functions
        data[1] = 8;                 // device type
        Put16(data + 2, 1);          // attributes
        Put16(data + 4, 1);          // cylinders
        data[6] = 0;                 // media type
        Put16(data + 7, 2048);       // bytes per sector
        data[9] = 1;                 // sectors per cluster
        Put16(data + 10, 0);         // reserved sectors
        data[12] = 0;                // FATs
        Put16(data + 13, 1024);      // root entries
        Put16(data + 15, 1);         // total sectors
        data[17] = 0;                // media descriptor
        Put16(data + 18, 0);         // sectors per FAT
        Put16(data + 20, 1);         // sectors per track
        Put16(data + 22, 1);         // heads
        Put32(data + 24, 0);         // hidden sectors
        Put32(data + 28, 0);         // large total sectors
        rc = Done(ir, regs, 0, false);
        break;
      }
      case 0x66: {
        static const uint8_t kTemplate[25] = {0, 0, 1, 0, 0, 0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                              'T', 'E', 'L', 'V', 'O', 'R', 'A', 'X'};
        std::memcpy(data, kTemplate, 25);
        // The label replaces the blank field at offset 6 only when one exists, and only then is
        // the serial written at offset 2; otherwise the template's bytes stay.
        if (v->LabelLength != 0) {
          uint16_t fcb[12];
          FcbForm(v->Label, int(v->LabelLength), fcb);
          uint8_t label[11];
          // The 11 FCB characters, 22 bytes, are converted to at most 11 single-byte characters,
          // and n of them are copied.
          uint32_t n = UniToBCS(label, fcb, 22, 11);
          std::memcpy(data + 6, label, n);
          Put32(data + 2, v->Serial);
        }
        rc = Done(ir, regs, 0, false);
        break;
      }
      case 0x6F:
        // The caller states its buffer size in the first byte. Only 16 is accepted; for anything
        // else AX gets 13 and carry is set.
        if (data[0] == 16) {
          std::memset(data, 0, 16);
          data[0] = 16;
          data[1] = 15;
          data[2] = 255;
          data[3] = 0;
          // The partition start goes at offset 8 of the 16-byte answer.
          Put32(data + 8, v->PartitionStart);
          rc = Done(ir, regs, 0, false);
        } else {
          regs->Client_EAX = (regs->Client_EAX & 0xFFFF0000u) | 13;
          rc = Done(ir, regs, ERR_INVALID_DATA, true);
        }
        break;
      case 0x72:
        regs->Client_EAX = (regs->Client_EAX & 0xFFFF0000u) | 1;
        rc = Done(ir, regs, ERR_BAD_COMMAND, true);
        break;
      // Minor codes not handled here go to the device unchanged.
      default:
        rc = PassToDevice(ir, v, regs, data);
    }
  } else {
    rc = PassToDevice(ir, v, regs, data);
  }
  _LeaveMutex(v->Mutex);
  return rc;
}

}  // namespace telvorax
