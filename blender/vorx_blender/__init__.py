"""VORX live: motion from a VORX server onto a Blender armature.

The 3D view's sidebar gets a "VORX" tab: connect, create an armature from
the stream's skeleton, drive it live, retarget onto another rig through a
bone map, and record takes into Actions. Everything runs on Blender's main
thread, from a timer that only takes what has already arrived (``link.py``):
Blender does not support Python threads that run beside it.
"""

bl_info = {
    "name": "VORX live",
    "author": "VORX client SDK",
    "version": (1, 0, 0),
    "blender": (3, 4, 0),
    "location": "3D View > Sidebar > VORX",
    "description": "Live motion capture from a VORX server: armature, retargeting, recording",
    "category": "Animation",
}

import atexit  # noqa: E402
import textwrap  # noqa: E402
import time  # noqa: E402
from typing import Any, Dict, List, Optional  # noqa: E402

import bpy  # noqa: E402
from bpy.props import (  # noqa: E402
    BoolProperty,
    CollectionProperty,
    EnumProperty,
    FloatProperty,
    IntProperty,
    PointerProperty,
    StringProperty,
)

from . import link as _link  # noqa: E402
from . import rig, take  # noqa: E402
from . import vorx  # noqa: E402

# The timer's period: the viewport's pace, about 60 draws a second.
_PERIOD = 1.0 / 60.0


class _State:
    """What the add-on knows of the connection; the panel shows it."""

    def __init__(self) -> None:
        self.link: Optional[_link.Link] = None
        self.connected = False
        self.on_line = False
        self.streaming = False
        self.skeleton: Optional[vorx.Skeleton] = None
        self.frame = -1
        self.newest: Optional[Any] = None
        self.meter = _link.RateMeter()
        self.error = ""
        self.take: Optional[take.Take] = None
        self.pose: Optional[rig.Pose] = None
        self.pose_key: Any = None
        self.marks: List[str] = []
        self.in_tick = False

    @property
    def phase(self) -> str:
        return self.link.phase if self.link is not None else _link.CLOSED

    def frames_per_second(self) -> float:
        """Frames received per second over about the last two seconds of
        the main thread's ticks (``link.RateMeter``)."""
        return self.meter.rate()


_state = _State()


def _settings(scene: Optional[bpy.types.Scene] = None) -> "VorxSettings":
    scene = scene or bpy.context.scene or bpy.data.scenes[0]
    return scene.vorx


def _scene() -> bpy.types.Scene:
    return bpy.context.scene or bpy.data.scenes[0]


def _show_error(message: str) -> None:
    _state.error = message
    print("VORX:", message)
    _status_text("VORX: " + message if message else None)


def _status_text(text: Optional[str]) -> None:
    # A timer has no operator to report through: the status bar of each
    # window says it instead.
    wm = bpy.context.window_manager
    for window in (wm.windows if wm is not None else []):
        try:
            window.workspace.status_text_set_internal(text)
        except (AttributeError, RuntimeError):
            pass


def _redraw() -> None:
    wm = bpy.context.window_manager
    for window in (wm.windows if wm is not None else []):
        for area in window.screen.areas:
            if area.type == "VIEW_3D":
                area.tag_redraw()


# ---------------------------------------------------------------- driving

def bone_map(obj: bpy.types.Object) -> Dict[str, str]:
    """The armature's bone map, joint name to bone name."""
    return {pair.joint: pair.bone for pair in obj.vorx_bones if pair.joint and pair.bone}


def fill_bone_map(obj: bpy.types.Object, skeleton: vorx.Skeleton) -> int:
    """Fills the armature's bone map by matching names; returns the pairs made."""
    children = rig.children_of(skeleton)
    joints = [j.name for i, j in enumerate(skeleton.joints) if not rig.is_end_site(skeleton, i, children)]
    found = rig.match_bones(joints, [b.name for b in obj.data.bones])
    obj.vorx_bones.clear()
    for joint in joints:
        pair = obj.vorx_bones.add()
        pair.joint = joint
        pair.bone = found.get(joint, "")
    return len(found)


def _pose_for(obj: bpy.types.Object, scale: float) -> Optional[rig.Pose]:
    skeleton = _state.skeleton
    if skeleton is None or obj is None or obj.type != "ARMATURE":
        return None
    if not len(obj.vorx_bones):
        fill_bone_map(obj, skeleton)
    mapping = bone_map(obj)
    key = (obj.name, obj.data.name, id(skeleton), scale, tuple(sorted(mapping.items())),
           tuple(b.name for b in obj.data.bones))
    if _state.pose_key != key:
        _state.pose = rig.Pose(skeleton, scale, obj.data.bones, mapping)
        _state.pose_key = key
    return _state.pose


def _handle(item: tuple, scene: bpy.types.Scene, settings: "VorxSettings") -> None:
    kind = item[0]
    link = _state.link
    if kind == "frame":
        _, number, values, _timecode, arrival = item
        _state.frame = number
        _state.newest = values
        _state.meter.add()
        if _state.take is not None:
            _state.take.add_frame(number, values, arrival)
    elif kind == "established":
        _state.connected = True
    elif kind == "on_line":
        _state.on_line = item[1]
        if item[1] and settings.auto_stream and link is not None:
            link.request(lambda client: client.begin_streaming())
    elif kind == "streaming":
        _state.streaming = item[1]
    elif kind == "skeleton":
        changed = _state.skeleton is None or _state.skeleton != item[1]
        if changed and _state.take is not None and _state.take.numbers:
            # The frames so far belong to the old skeleton: they make a take
            # of their own, and recording goes on with the new one.
            try:
                stop_recording(scene)
            except Exception as error:  # noqa: BLE001
                _show_error(f"the take before the new skeleton was lost: {error}")
            start_recording(scene)
        _state.skeleton = item[1]
        _state.pose_key = None
        if changed and settings.guess_scale:
            settings.scale = rig.guess_scale(item[1])
    elif kind == "mark":
        _state.marks.append(item[2])
        if _state.take is not None:
            _state.take.add_mark(item[2])
    elif kind == "error":
        _show_error(item[1])
    elif kind == "closed":
        _state.connected = _state.on_line = _state.streaming = False


def update() -> int:
    """Handles what has arrived, exactly as the timer does, and returns how
    many events it handled. Never waits: a connect under way, or a quiet
    server, costs nothing here."""
    link = _state.link
    if link is None:
        return 0
    scene = _scene()
    settings = _settings(scene)
    items = link.take()
    _state.newest = None
    for item in items:
        _handle(item, scene, settings)
    _state.meter.tick(time.monotonic())
    if link.phase == _link.CLOSED:
        _end_link(link.reason)
    if _state.newest is not None and settings.live and settings.armature is not None:
        pose = _pose_for(settings.armature, settings.scale)
        if pose is not None and len(_state.newest) == pose.skeleton.channel_count:
            pose.apply(settings.armature.pose.bones, _state.newest)
    if items:
        _redraw()
    return len(items)


def _end_link(reason: str) -> None:
    _state.link = None
    if not _state.in_tick:
        _stop_timer()
    _state.connected = _state.on_line = _state.streaming = False
    if reason:
        _show_error(reason)


def _tick() -> Optional[float]:
    _state.in_tick = True
    try:
        update()
    except Exception as error:  # noqa: BLE001 - shown in the panel, never a traceback
        _show_error(f"{type(error).__name__}: {error}")
    finally:
        _state.in_tick = False
    return _PERIOD if _state.link is not None else None


def _start_timer() -> None:
    if not bpy.app.timers.is_registered(_tick):
        bpy.app.timers.register(_tick, first_interval=_PERIOD)


def _stop_timer() -> None:
    if bpy.app.timers.is_registered(_tick):
        bpy.app.timers.unregister(_tick)


def connect(host: str, timeout: float) -> None:
    """Starts connecting; returns at once (the timer carries it on)."""
    disconnect()
    _state.error = ""
    _status_text(None)
    _state.skeleton = None
    _state.frame = -1
    _state.meter.clear()
    _state.link = _link.Link(host, timeout)
    _start_timer()


def disconnect() -> None:
    """Ends the link at once, even while it is still connecting."""
    link = _state.link
    _state.link = None
    _state.connected = _state.on_line = _state.streaming = False
    if link is not None:
        link.close()
    _stop_timer()


def status() -> Dict[str, Any]:
    """What the panel shows: ``phase`` ("connecting", "open" or "closed"),
    ``connected``, ``on_line``, ``streaming``, ``frame`` (the newest frame's
    number, -1 before one), ``fps``, ``error`` (the last one, or ""),
    ``recording`` and ``skeleton`` (the current one, or None)."""
    return {
        "phase": _state.phase,
        "connected": _state.connected,
        "on_line": _state.on_line,
        "streaming": _state.streaming,
        "frame": _state.frame,
        "fps": _state.frames_per_second(),
        "error": _state.error,
        "recording": _state.take is not None,
        "skeleton": _state.skeleton,
    }


def is_timer_registered() -> bool:
    return bpy.app.timers.is_registered(_tick)


# ---------------------------------------------------------------- recording

def start_recording(scene: bpy.types.Scene) -> None:
    _state.take = take.Take(float(scene.frame_current))


def stop_recording(scene: bpy.types.Scene) -> Optional[bpy.types.Action]:
    """Writes the take into a new Action on the chosen armature; None when
    nothing was recorded."""
    recorded, _state.take = _state.take, None
    settings = _settings(scene)
    obj = settings.armature
    if recorded is None or not recorded.numbers or obj is None:
        return None
    rate = settings.frame_rate or take.measured_rate(recorded.numbers, recorded.arrivals)
    if rate <= 0:
        raise ValueError("too few frames to tell the stream's frame rate; set Stream rate")
    pose = _pose_for(obj, settings.scale)
    if pose is None:
        raise ValueError("no skeleton to record with")
    fps = scene.render.fps / scene.render.fps_base
    action = take.write_action(bpy, recorded, pose, obj.pose.bones, "VORX take", rate, fps,
                               per_scene_frame=settings.keys == "SCENE")
    if obj.animation_data is None:
        obj.animation_data_create()
    obj.animation_data.action = action
    times = recorded.times(rate, fps)
    for name, before in recorded.marks:
        at = times[before - 1] if before > 0 else recorded.start_frame
        scene.timeline_markers.new(name, frame=int(round(at)))
    settings.last_rate = rate
    return action


# ---------------------------------------------------------------- properties

def _is_armature(_self: Any, obj: bpy.types.Object) -> bool:
    return obj.type == "ARMATURE"


class VorxBonePair(bpy.types.PropertyGroup):
    joint: StringProperty(name="Joint", description="A joint of the stream's skeleton")
    bone: StringProperty(name="Bone", description="The bone that this joint moves (empty: none)")


class VorxSettings(bpy.types.PropertyGroup):
    host: StringProperty(name="Host", default="127.0.0.1",
                         description="The server's name or IPv4 address (port 4161)")
    timeout: FloatProperty(name="Time limit", default=5.0, min=0.1, soft_max=60.0, unit="TIME_ABSOLUTE",
                           description="Seconds to wait for the server to answer a connect")
    auto_stream: BoolProperty(name="Stream on connect", default=True,
                              description="Ask for streaming as soon as the server is on-line")
    armature: PointerProperty(name="Armature", type=bpy.types.Object, poll=_is_armature,
                              description="The armature that the stream drives")
    live: BoolProperty(name="Live", default=True,
                       description="Pose the armature from the newest frame as frames arrive")
    scale: FloatProperty(name="Scale", default=1.0, min=1e-6, soft_max=10.0, precision=4,
                         description="Metres per unit of the stream")
    guess_scale: BoolProperty(name="Guess scale", default=True,
                              description="Guess the scale from each new skeleton's height")
    frame_rate: FloatProperty(name="Stream rate", default=0.0, min=0.0, soft_max=1000.0,
                              description="The stream's frames per second for recording (0: measured)")
    last_rate: FloatProperty(name="Rate of the last take", default=0.0)
    keys: EnumProperty(
        name="Keys", default="STREAM",
        items=[("STREAM", "Key per stream frame", "A key at each frame received, at its time on the scene's "
                "frames (a 120 fps stream in a 24 fps scene: five keys a scene frame)"),
               ("SCENE", "Key per scene frame", "One key at each scene frame the take covers, the pose there "
                "interpolated between the frames around it as the sampler does (rotations as rotations)")],
        description="Where a take's keys go")
    bone_index: IntProperty(default=0)


class VORX_UL_bones(bpy.types.UIList):
    # A pair a row as text: a search field beside each joint leaves room for
    # two letters of the bone at the sidebar's default width. The panel
    # edits the pair picked, below the list.
    def draw_item(self, context, layout, data, item, icon, active_data, active_propname, index=0):
        layout.label(text=f"{item.joint} → {item.bone or '(none)'}")


# ---------------------------------------------------------------- operators

class VORX_OT_connect(bpy.types.Operator):
    """Connect to the server"""
    bl_idname = "vorx.connect"
    bl_label = "Connect"

    host: StringProperty(name="Host", default="", description="Server to connect to (empty: the panel's)")

    def execute(self, context):
        settings = context.scene.vorx
        if self.host:
            settings.host = self.host
        if not settings.host.strip():
            self.report({"ERROR"}, "VORX: no host to connect to")
            return {"CANCELLED"}
        try:
            connect(settings.host.strip(), settings.timeout)
        except Exception as error:  # noqa: BLE001
            self.report({"ERROR"}, f"VORX: {error}")
            return {"CANCELLED"}
        return {"FINISHED"}


class VORX_OT_disconnect(bpy.types.Operator):
    """Close the connection, or stop connecting"""
    bl_idname = "vorx.disconnect"
    bl_label = "Disconnect"

    def execute(self, context):
        disconnect()
        return {"FINISHED"}


def _request(operator: bpy.types.Operator, command: Any, needs_on_line: bool = True) -> set:
    link = _state.link
    if link is None or link.phase != _link.OPEN:
        operator.report({"ERROR"}, "VORX: not connected")
        return {"CANCELLED"}
    if needs_on_line and not _state.on_line:
        operator.report({"ERROR"}, "VORX: the server is not on-line")
        return {"CANCELLED"}
    link.request(command)
    return {"FINISHED"}


class VORX_OT_streaming(bpy.types.Operator):
    """Ask the server to begin or end streaming"""
    bl_idname = "vorx.streaming"
    bl_label = "Streaming"

    action: EnumProperty(items=[("BEGIN", "Begin", "Begin streaming"), ("END", "End", "End streaming")])

    def execute(self, context):
        if self.action == "BEGIN":
            return _request(self, lambda client: client.begin_streaming())
        return _request(self, lambda client: client.end_streaming())


class VORX_OT_mark(bpy.types.Operator):
    """Send a start or end mark to the server"""
    bl_idname = "vorx.mark"
    bl_label = "Mark"

    name: StringProperty(name="Name", default="mark")
    number: IntProperty(name="Number", default=0)
    kind: EnumProperty(items=[("START", "Start", ""), ("END", "End", "")])

    def execute(self, context):
        name, number = self.name, self.number
        if self.kind == "START":
            return _request(self, lambda client: client.send_start_mark(number, name))
        return _request(self, lambda client: client.send_end_mark(number, name))


class VORX_OT_create_armature(bpy.types.Operator):
    """Create an armature from the stream's skeleton and drive it"""
    bl_idname = "vorx.create_armature"
    bl_label = "Create armature"

    def execute(self, context):
        skeleton = _state.skeleton
        if skeleton is None:
            self.report({"ERROR"}, "VORX: no skeleton received yet")
            return {"CANCELLED"}
        settings = context.scene.vorx
        try:
            obj = _create_armature(context, skeleton, settings.scale)
        except Exception as error:  # noqa: BLE001
            self.report({"ERROR"}, f"VORX: cannot create the armature: {error}")
            return {"CANCELLED"}
        settings.armature = obj
        return {"FINISHED"}


def _create_armature(context: bpy.types.Context, skeleton: vorx.Skeleton, scale: float) -> bpy.types.Object:
    data = bpy.data.armatures.new("VORX skeleton")
    obj = bpy.data.objects.new("VORX skeleton", data)
    context.scene.collection.objects.link(obj)
    previous = context.view_layer.objects.active
    if context.object is not None and context.object.mode != "OBJECT":
        bpy.ops.object.mode_set(mode="OBJECT")
    context.view_layer.objects.active = obj
    bpy.ops.object.mode_set(mode="EDIT")
    names: Dict[int, str] = {}
    try:
        for index, head, tail, parent in rig.armature_layout(skeleton, scale):
            bone = data.edit_bones.new(skeleton.joints[index].name or "joint")
            bone.head, bone.tail, bone.roll = head, tail, 0.0
            if parent in names:
                bone.parent = data.edit_bones[names[parent]]
            names[index] = bone.name
    finally:
        bpy.ops.object.mode_set(mode="OBJECT")
    for index, name in names.items():
        obj.pose.bones[name].rotation_mode = rig.rotation_mode_of(skeleton.joints[index].rotation_order)
        pair = obj.vorx_bones.add()
        pair.joint, pair.bone = skeleton.joints[index].name, name
    if previous is not None:
        context.view_layer.objects.active = previous
    return obj


class VORX_OT_match_bones(bpy.types.Operator):
    """Fill the bone map of the chosen armature by matching joint and bone names"""
    bl_idname = "vorx.match_bones"
    bl_label = "Match names"

    def execute(self, context):
        obj = context.scene.vorx.armature
        if obj is None or _state.skeleton is None:
            self.report({"ERROR"}, "VORX: choose an armature and connect first")
            return {"CANCELLED"}
        n = fill_bone_map(obj, _state.skeleton)
        _state.pose_key = None
        self.report({"INFO"}, f"VORX: {n} joints matched")
        return {"FINISHED"}


class VORX_OT_record(bpy.types.Operator):
    """Record every received frame into a new Action on the armature"""
    bl_idname = "vorx.record"
    bl_label = "Record"

    action: EnumProperty(items=[("START", "Start", "Start recording"), ("STOP", "Stop", "Stop recording")])

    def execute(self, context):
        if self.action == "START":
            if context.scene.vorx.armature is None:
                self.report({"ERROR"}, "VORX: choose or create an armature first")
                return {"CANCELLED"}
            start_recording(context.scene)
            return {"FINISHED"}
        try:
            action = stop_recording(context.scene)
        except Exception as error:  # noqa: BLE001
            self.report({"ERROR"}, f"VORX: {error}")
            return {"CANCELLED"}
        if action is None:
            self.report({"WARNING"}, "VORX: nothing recorded")
        return {"FINISHED"}


# ---------------------------------------------------------------- panel

def state_rows() -> List[tuple]:
    """The connection's state as the panel writes it: (text, icon) rows of
    plain words, read-only, short enough for the sidebar's default width."""
    phase = _state.phase
    if phase == _link.CONNECTING:
        return [(f"Connecting to {_state.link.host}…", "TIME")]
    if phase != _link.OPEN:
        return [("Not connected", "UNLINKED")]
    rows = [("Connected" if _state.connected else "Waiting for the server", "LINKED" if _state.connected else "TIME"),
            ("On-line" if _state.on_line else "Off-line", "WORLD" if _state.on_line else "BLANK1"),
            ("Streaming" if _state.streaming else "Not streaming", "PLAY" if _state.streaming else "PAUSE")]
    frame = str(_state.frame) if _state.frame >= 0 else "–"
    fps = f"{_state.frames_per_second():.1f}" if _state.streaming else "–"
    rows.append((f"Frame {frame} · {fps} fps", "BLANK1"))
    return rows


def rate_text(settings: "VorxSettings") -> str:
    """What the panel says of the stream rate a take uses: the rate typed in,
    or the one measured now (the last take's when not streaming)."""
    if settings.frame_rate > 0:
        return f"fixed {settings.frame_rate:.1f}"
    # As a take would state it: 119.9 measured is 120.
    measured = take.common_rate(_state.frames_per_second() if _state.streaming else settings.last_rate)
    return f"measured {measured:.1f}" if measured > 0 else "measured –"


def wrapped(text: str, width_px: float) -> List[str]:
    """A message cut into lines that fit a panel ``width_px`` wide."""
    # (Blender without a window has a scale of 0.)
    scale = (bpy.context.preferences.system.ui_scale if bpy.context.preferences else 0.0) or 1.0
    chars = max(12, int(width_px / (7.0 * scale)) - 4)
    return textwrap.wrap(text, chars) or [""]


class VORX_OT_rate(bpy.types.Operator):
    """Fix the stream rate at the rate measured now, or measure it again"""
    bl_idname = "vorx.rate"
    bl_label = "Stream rate"

    action: EnumProperty(items=[("FIX", "Fix", "Keep the rate measured now for takes"),
                                ("MEASURE", "Measure", "Measure the rate of each take")])

    def execute(self, context):
        settings = context.scene.vorx
        if self.action == "MEASURE":
            settings.frame_rate = 0.0
            return {"FINISHED"}
        rate = take.common_rate(_state.frames_per_second() if _state.streaming else settings.last_rate)
        if rate <= 0:
            self.report({"ERROR"}, "VORX: no rate measured yet")
            return {"CANCELLED"}
        settings.frame_rate = rate
        return {"FINISHED"}


class VORX_PT_panel(bpy.types.Panel):
    bl_label = "VORX live"
    bl_idname = "VORX_PT_panel"
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = "VORX"

    # Words and rows fit the sidebar's default width: state as plain text,
    # not as boxes one could click; one field a row.
    def draw(self, context):
        settings = context.scene.vorx
        layout = self.layout
        width = context.region.width if context.region is not None else 200
        col = layout.column(align=True)
        col.prop(settings, "host")
        col.prop(settings, "timeout", text="Wait")
        phase = _state.phase
        if phase == _link.CLOSED:
            layout.operator("vorx.connect", icon="LINKED")
        else:
            layout.operator("vorx.disconnect", icon="UNLINKED")
        box = layout.box()
        rows = box.column(align=True)
        for text, icon in state_rows():
            rows.label(text=text, icon=icon)
        if _state.error:
            alert = box.column(align=True)
            alert.alert = True
            for k, line in enumerate(wrapped(_state.error, width)):
                alert.label(text=line, icon="ERROR" if k == 0 else "BLANK1")
        row = layout.row(align=True)
        row.enabled = phase == _link.OPEN
        row.operator("vorx.streaming", text="Begin", icon="PLAY").action = "BEGIN"
        row.operator("vorx.streaming", text="End", icon="PAUSE").action = "END"
        layout.prop(settings, "auto_stream")

        layout.separator()
        layout.operator("vorx.create_armature", icon="ARMATURE_DATA")
        layout.label(text="Armature:")
        layout.prop(settings, "armature", text="")
        row = layout.row(align=True)
        row.prop(settings, "scale")
        row.prop(settings, "guess_scale", text="", icon="AUTO")
        layout.prop(settings, "live")

        layout.separator()
        layout.label(text="Take keys:")
        layout.column(align=True).prop(settings, "keys", expand=True)
        row = layout.row(align=True)
        if settings.frame_rate > 0:
            row.prop(settings, "frame_rate", text="Rate")
            row.operator("vorx.rate", text="", icon="FILE_REFRESH").action = "MEASURE"
        else:
            row.label(text=f"Rate: {rate_text(settings)}")
            row.operator("vorx.rate", text="", icon="LOCKED").action = "FIX"
        if _state.take is None:
            layout.operator("vorx.record", text="Record", icon="REC").action = "START"
        else:
            layout.operator("vorx.record", text=f"Stop ({len(_state.take.numbers)} frames)",
                            icon="PAUSE").action = "STOP"

        layout.separator()
        # Last: the longest part, and the one least looked at while recording.
        obj = settings.armature
        if obj is not None:
            layout.label(text="Bone map (joint → bone):")
            layout.template_list("VORX_UL_bones", "", obj, "vorx_bones", settings, "bone_index", rows=4)
            if 0 <= settings.bone_index < len(obj.vorx_bones):
                pair = obj.vorx_bones[settings.bone_index]
                layout.prop_search(pair, "bone", obj.data, "bones", text=pair.joint)
            layout.operator("vorx.match_bones", icon="BONE_DATA")


# ---------------------------------------------------------------- life cycle

@bpy.app.handlers.persistent
def _on_load_pre(*_args: Any) -> None:
    # The scene and armature of the connection go with the file.
    _state.take = None
    _state.pose = _state.pose_key = None
    disconnect()


def _shutdown() -> None:
    _state.take = None
    disconnect()


_classes = (
    VorxBonePair,
    VorxSettings,
    VORX_UL_bones,
    VORX_OT_connect,
    VORX_OT_disconnect,
    VORX_OT_streaming,
    VORX_OT_mark,
    VORX_OT_create_armature,
    VORX_OT_match_bones,
    VORX_OT_record,
    VORX_OT_rate,
    VORX_PT_panel,
)


def register() -> None:
    for cls in _classes:
        bpy.utils.register_class(cls)
    bpy.types.Scene.vorx = PointerProperty(type=VorxSettings)
    bpy.types.Object.vorx_bones = CollectionProperty(type=VorxBonePair)
    bpy.app.handlers.load_pre.append(_on_load_pre)
    atexit.register(_shutdown)


def unregister() -> None:
    _shutdown()
    _state.pose = _state.pose_key = None
    _state.skeleton = None
    atexit.unregister(_shutdown)
    if _on_load_pre in bpy.app.handlers.load_pre:
        bpy.app.handlers.load_pre.remove(_on_load_pre)
    del bpy.types.Object.vorx_bones
    del bpy.types.Scene.vorx
    for cls in reversed(_classes):
        bpy.utils.unregister_class(cls)
