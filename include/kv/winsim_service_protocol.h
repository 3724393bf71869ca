// The service-control requests of the machine host's socket (kind group
// 0x0400 of the host's wire format): the SCM calls of programs and the control
// dispatcher of service processes. Fields are little-endian: u32, str (u32 unit
// count, then UTF-16 units), as everywhere on the host's socket. Each answer
// carries a Windows error number in its status.
#pragma once

// OPEN_MANAGER: u32 desired_access.  Answer: u32 handle.
#define KV_WS_SVC_OPEN_MANAGER 0x0401u
// CREATE: u32 manager, str name, str display_name, u32 desired_access,
//   u32 service_type, u32 start_type, u32 error_control, str image_path,
//   str account (empty: LocalSystem).  Answer: u32 handle.
#define KV_WS_SVC_CREATE 0x0402u
// OPEN: u32 manager, str name, u32 desired_access.  Answer: u32 handle.
#define KV_WS_SVC_OPEN 0x0403u
// DELETE: u32 handle.
#define KV_WS_SVC_DELETE 0x0404u
// START: u32 handle, u32 argc, str * argc. Answered once the service's
//   dispatcher has connected, or with the failure.
#define KV_WS_SVC_START 0x0405u
// CONTROL: u32 handle, u32 control. Answered after the service's handler ran:
//   the status record (see QUERY_STATUS), also with most failures.
#define KV_WS_SVC_CONTROL 0x0406u
// QUERY_STATUS: u32 handle.  Answer: u32 type, state, controls_accepted,
//   win32_exit_code, service_exit_code, check_point, wait_hint, process_id, flags.
#define KV_WS_SVC_QUERY_STATUS 0x0407u
// CHANGE_CONFIG2: u32 handle, u32 level.
//   Level 1 (description): u32 present, str description.
//   Level 2 (failure actions): u32 reset_period, u32 has_reboot_message,
//   str reboot_message, u32 has_command, str command, u32 has_actions,
//   u32 count, (u32 type, u32 delay_ms) * count.
#define KV_WS_SVC_CHANGE_CONFIG2 0x0408u
// CLOSE: u32 handle.
#define KV_WS_SVC_CLOSE 0x0409u
// SET_SECURITY: u32 handle, u32 security_information, then the rest of the
//   payload is the security blob of the new DACL (kv/winsim_protocol.h).
#define KV_WS_SVC_SET_SECURITY 0x040Au

// The control dispatcher of a service process (StartServiceCtrlDispatcherW).
// DISPATCHER_CONNECT: u32 entry_count, str * entry_count (the table's
//   service names). ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) when the
//   calling process is not one the SCM started for a service.
#define KV_WS_SVC_DISPATCHER_CONNECT 0x0410u
// DISPATCHER_WAIT: no fields. Answered with the next command for the process:
//   u32 command (KV_WS_SVC_COMMAND_*), str service, u32 control,
//   u32 argc, str * argc (the start's arguments, the service name first).
#define KV_WS_SVC_DISPATCHER_WAIT 0x0411u
// SET_STATUS: str service, u32 type, state, controls_accepted,
//   win32_exit_code, service_exit_code, check_point, wait_hint.
#define KV_WS_SVC_SET_STATUS 0x0412u
// CONTROL_DONE: str service, u32 control. The handler of a control has returned.
#define KV_WS_SVC_CONTROL_DONE 0x0413u

#define KV_WS_SVC_COMMAND_START 0u
#define KV_WS_SVC_COMMAND_CONTROL 1u
